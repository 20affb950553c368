#pragma once

// Lets the process hold as many descriptors as the system allows it (the soft open-file limit
// raised to the hard one), so that a whole server list can be measured with one connect each at
// the same time. Does nothing where there is no such limit. Returns the soft limit now in force,
// or -1 when it is unknown.
long long raiseOpenFileLimit();
