// A child program for the process helper tests. It does what its first argument says:
//   print ARG...        each argument on its own line
//   env                 the environment, one entry a line
//   cwd                 the working directory
//   fds                 the open descriptors as "N -> target" lines
//   fds-to FILE         the same, written to FILE (for runs without output capture)
//   stdin               the number of bytes read from standard input before end of file
//   exit N              exits with code N
//   signal              ends itself with SIGTERM
//   flood N PIDFILE     writes its pid to PIDFILE, N bytes to stdout, then exits with code 0
//   flood-stay N PIDFILE  the same, but stays alive afterwards
//   tree PIDFILE        starts descendants (one in its group, one in a new session, one
//                       double-forked daemon), writes all their pids to PIDFILE, then sleeps
//   tree-exit PIDFILE   the same, but exits with code 5 once the pids are written
//   mark FILE           creates FILE
//   connect ADDR PORT   exits with 0 when a TCP connection to the numeric ADDR (IPv4 or IPv6)
//                       opens within 1500 ms, else 1
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void SleepForever() {
    for (;;) pause();
}

std::vector<std::string> ListDescriptors() {
    std::vector<std::string> lines;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return lines;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        lines.push_back(std::to_string(fd) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    closedir(dir);
    return lines;
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp);
        out << text;
    }
    std::rename(temp.c_str(), path.c_str());
}

void WriteAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n <= 0) _exit(3);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Forks a process that runs `body` and never returns into the caller's code.
template <typename Body>
pid_t Spawn(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

int Tree(const std::string& pidfile, bool exit_after) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 2;
    // Stays in the child's process group.
    pid_t in_group = Spawn([] { SleepForever(); });
    // Leaves the group and the session.
    pid_t own_session = Spawn([] {
        setsid();
        SleepForever();
    });
    // Classic daemon: its parent exits at once, it reports its own pid through the pipe.
    pid_t middle = Spawn([&] {
        Spawn([&] {
            setsid();
            pid_t self = getpid();
            if (write(pipe_fds[1], &self, sizeof self) != sizeof self) _exit(1);
            SleepForever();
        });
        _exit(0);
    });
    close(pipe_fds[1]);
    waitpid(middle, nullptr, 0);
    pid_t daemon = 0;
    if (read(pipe_fds[0], &daemon, sizeof daemon) != sizeof daemon) return 2;
    WriteFileAtomically(pidfile, std::to_string(getpid()) + " " + std::to_string(in_group) + " " +
                                     std::to_string(own_session) + " " + std::to_string(daemon) + "\n");
    if (exit_after) return 5;
    SleepForever();
}

int Flood(long bytes, const std::string& pidfile, bool stay) {
    WriteFileAtomically(pidfile, std::to_string(getpid()) + "\n");
    std::string chunk(4096, 'x');
    while (bytes > 0) {
        size_t n = static_cast<size_t>(std::min<long>(bytes, static_cast<long>(chunk.size())));
        WriteAll(chunk.data(), n);
        bytes -= static_cast<long>(n);
    }
    if (stay) SleepForever();
    return 0;
}

int Connect(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return 2;
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return 2;
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) return 1;
    pollfd waiting{fd, POLLOUT, 0};
    if (poll(&waiting, 1, 1500) != 1) return 1;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return 1;
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "print") {
        for (int i = 2; i < argc; ++i) std::cout << argv[i] << "\n";
        return 0;
    }
    if (mode == "env") {
        for (char** e = environ; *e != nullptr; ++e) std::cout << *e << "\n";
        return 0;
    }
    if (mode == "cwd") {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) == nullptr) return 2;
        std::cout << buffer << "\n";
        return 0;
    }
    if (mode == "fds" || (mode == "fds-to" && argc == 3)) {
        auto lines = ListDescriptors();
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        if (mode == "fds") {
            std::cout << text;
        } else {
            WriteFileAtomically(argv[2], text);
        }
        return 0;
    }
    if (mode == "stdin") {
        char buffer[256];
        long total = 0;
        ssize_t n;
        while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) total += n;
        std::cout << total << "\n";
        return n == 0 ? 0 : 2;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "signal") {
        raise(SIGTERM);
        return 2;
    }
    if ((mode == "flood" || mode == "flood-stay") && argc == 4) {
        return Flood(std::atol(argv[2]), argv[3], mode == "flood-stay");
    }
    if ((mode == "tree" || mode == "tree-exit") && argc == 3) return Tree(argv[2], mode == "tree-exit");
    if (mode == "mark" && argc == 3) {
        std::ofstream(argv[2]) << "started\n";
        return 0;
    }
    if (mode == "connect" && argc == 4) return Connect(argv[2], std::atoi(argv[3]));
    return 2;
}
