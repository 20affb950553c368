#pragma once
// The downloaded installer, from its first byte to its start: a new folder with a random name that
// only the user can enter (on Windows: the user, SYSTEM and Administrators), a new file in it, and,
// once written, the file held open with writing and deletion denied to everyone, so that the file
// the trust check reads is the file that starts. Plain C++, so the Windows backend builds without Qt.
#include <memory>
#include <string>

namespace installer_file {

class Held {
public:
    // Makes the private folder under `parentUtf8` and the file `name` in it, open for writing.
    // Empty (with `error` set) when either cannot be made.
    static std::unique_ptr<Held> create(const std::string& parentUtf8, const std::string& name, std::string& error);
    ~Held();  // Closes what is open; the file stays (the installer may be running from it).
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Appends to the file while it is being written; false on a write error.
    bool write(const char* data, size_t size);
    // Ends writing (flushed to disk) and from now on holds the file open for reading only, with
    // writing and deletion denied, until the object is gone. Empty when done, else why not.
    std::string hold();
    // The name through which exactly the held file is read and started: the file's own path on
    // Windows (the held handle keeps it from being replaced), elsewhere the process's descriptor of
    // it under /proc (a new file at the path changes nothing behind that name).
    std::string usePath() const;
    // Where the file lies.
    std::string path() const;
    // Removes the file and its folder (a refused or broken download).
    void discard();

    struct Os;

private:
    explicit Held(std::unique_ptr<Os> os);
    std::unique_ptr<Os> os_;
};

}  // namespace installer_file
