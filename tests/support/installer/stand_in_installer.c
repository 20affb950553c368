/* A stand-in for the Windows installer: a real program with a version resource, just over a
   megabyte (the update refuses smaller downloads). It is never run; the update tests sign it and
   serve it. */
static const volatile unsigned char padding[1100000] = {1, 2, 3};

int main(void) { return padding[0] == 1 ? 0 : 1; }
