// Stand-in for the Xray core ("xray.exe"): serves the core's command-line contract with Debian's
// V2Ray 4.34 (/usr/bin/v2ray, /usr/bin/v2ctl).
//   xray run -c|-config PATH     the configuration is adapted (see config_adapter.h), handed to
//                                V2Ray on its standard input, and this process becomes V2Ray, so
//                                the caller's kill reaches the core itself. The process keeps the
//                                name "xray" (it is started through a link of that name). In a
//                                network namespace other than the host's, outbounds bound to an
//                                interface get their policy routes first.
//   xray version                 "Xray <version> (...)", exit 0
//   xray api statsquery -server=ADDR [-pattern P] [-reset]
//                                {"stat":[{"name":...,"value":<integer>}]}, exit 0
// XRAY_LOCATION_ASSET (default: this program's folder) is where the geo data files are read.
#include "config_adapter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kV2ctl = "/usr/bin/v2ctl";
constexpr const char* kVersion = "1.8.24";

fs::path selfDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

int fail(const std::string& message, int code = 1) {
    std::cerr << "xray: " << message << std::endl;
    return code;
}

// A private folder holding "xray" -> /usr/bin/v2ray, so the core runs under the name "xray" (the
// name a process gets is the one it was started through). Created owner-only and checked.
std::string coreLink() {
    fs::path base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
        base = rt;
    else
        base = fs::temp_directory_path();
    const fs::path dir = base / ("talvora-xray-core-" + std::to_string(getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return {};
    const fs::path link = dir / "xray";
    std::error_code ec;
    if (fs::read_symlink(link, ec) == fs::path(kV2ray)) return link.string();
    const fs::path tmp = dir / ("xray." + std::to_string(getpid()));
    fs::remove(tmp, ec);
    if (::symlink(kV2ray, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) return {};
    return link.string();
}

bool readAll(const std::string& path, std::string& out) {
    if (path == "stdin:") {
        std::ostringstream ss;
        ss << std::cin.rdbuf();
        out = ss.str();
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

void setAssetLocation() {
    const char* asset = std::getenv("XRAY_LOCATION_ASSET");
    const std::string dir = asset && *asset ? std::string(asset) : selfDir().string();
    ::setenv("V2RAY_LOCATION_ASSET", dir.c_str(), 1);
}

// Whether this process runs in a network namespace made to fence it in: one created and named
// with "ip netns add" (so registered under /run/netns), and not the namespace of process 1.
// Differing from process 1 alone is not enough: a machine that itself runs inside a sandbox or
// container has a namespace of its own with a real network, and never names it there. Anything
// unreadable counts as not fenced.
bool inFencedNamespace() {
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) != 0) return false;
    const auto same = [&](const struct stat& other) {
        return other.st_dev == self.st_dev && other.st_ino == self.st_ino;
    };
    struct stat init {};
    if (::stat("/proc/1/ns/net", &init) == 0 && same(init)) return false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        struct stat named {};
        if (::stat(entry.path().c_str(), &named) == 0 && same(named)) return true;
    }
    return false;
}

std::string ipTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Runs a program and collects its standard output (at most `limit` bytes) within `timeoutMs`;
// `quiet` sends its standard error away. Returns the exit code, or -1 when it could not run or
// timed out.
int capture(const std::vector<std::string>& argv, std::string& out, int timeoutMs, size_t limit = 1 << 20,
            bool quiet = false);

// Policy routing for one bound interface: traffic carrying its mark is looked up in a table of
// the same number that holds the interface's own routes from the main table and an unreachable
// default, so it leaves through that interface or not at all. Rebuilt at every start, so the
// routes are those of the interface as it is now.
bool installBinding(const standin::xray::InterfaceBinding& b, std::string& error) {
    const std::string ip = ipTool();
    if (ip.empty()) {
        error = "the ip tool is missing";
        return false;
    }
    const std::string mark = std::to_string(b.mark);
    std::string out;
    if (capture({ip, "-4", "-j", "route", "show", "table", "main", "dev", b.name}, out, 3000) != 0) {
        error = "cannot read the routes of " + b.name;
        return false;
    }
    const auto routes = nlohmann::json::parse(out, nullptr, false);
    if (!routes.is_array()) {
        error = "cannot read the routes of " + b.name;
        return false;
    }
    std::string ignored;
    for (int i = 0;
         i < 64 && capture({ip, "-4", "rule", "del", "fwmark", mark, "table", mark}, ignored, 3000, 1 << 20, true) == 0;
         ++i) {
    }
    capture({ip, "-4", "route", "flush", "table", mark}, ignored, 3000, 1 << 20, true);
    std::vector<std::vector<std::string>> commands;
    for (const auto& r : routes) {
        if (!r.is_object() || !r.contains("dst") || !r["dst"].is_string()) continue;
        if (r.contains("type") && r["type"] != "unicast") continue;
        std::vector<std::string> c{ip, "-4", "route", "add", r["dst"].get<std::string>()};
        if (r.contains("gateway") && r["gateway"].is_string())
            c.insert(c.end(), {"via", r["gateway"].get<std::string>()});
        c.insert(c.end(), {"dev", b.name});
        if (r.contains("scope") && r["scope"].is_string()) c.insert(c.end(), {"scope", r["scope"].get<std::string>()});
        if (r.contains("prefsrc") && r["prefsrc"].is_string())
            c.insert(c.end(), {"src", r["prefsrc"].get<std::string>()});
        if (r.contains("metric") && r["metric"].is_number_unsigned())
            c.insert(c.end(), {"metric", std::to_string(r["metric"].get<unsigned long>())});
        if (r.contains("flags") && r["flags"].is_array())
            for (const auto& f : r["flags"])
                if (f == "onlink") c.push_back("onlink");
        c.insert(c.end(), {"table", mark});
        commands.push_back(c);
    }
    commands.push_back({ip, "-4", "route", "add", "unreachable", "default", "metric", "4294967295", "table", mark});
    commands.push_back({ip, "-4", "rule", "add", "fwmark", mark, "table", mark, "priority", "100"});
    for (const auto& c : commands) {
        if (capture(c, ignored, 3000) != 0) {
            std::string line;
            for (size_t i = 1; i < c.size(); ++i) line += (i > 1 ? " " : "") + c[i];
            error = "cannot bind the core to " + b.name + " (ip " + line + " failed)";
            return false;
        }
    }
    return true;
}

int run(const std::vector<std::string>& args) {
    std::string configPath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        for (const char* flag : {"-c", "-config", "--config", "--c"}) {
            const std::string f = flag;
            if (a == f && i + 1 < args.size())
                configPath = args[++i];
            else if (a.rfind(f + "=", 0) == 0)
                configPath = a.substr(f.size() + 1);
        }
    }
    if (configPath.empty()) return fail("run: no configuration given (-c PATH)", 23);
    std::string text;
    if (!readAll(configPath, text))
        return fail("failed to read config file: " + configPath + ": " + std::strerror(errno), 23);
    // Fault injection for tests: a configuration holding this text is refused like a configuration
    // the real core cannot build (for example a routing rule it does not accept).
    if (const char* refuse = std::getenv("STANDIN_XRAY_REFUSE");
        refuse && *refuse && text.find(refuse) != std::string::npos)
        return fail("failed to load config: " + configPath + ": refused: " + refuse, 23);
    standin::xray::AdaptOptions options;
    options.fencedNamespace = inFencedNamespace();
    options.interfaceIndex = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
    const auto adapted = standin::xray::adaptConfig(text, options);
    if (!adapted.ok) return fail("failed to load config: " + configPath + ": " + adapted.error, 23);
    for (const auto& binding : adapted.bindings) {
        std::string error;
        if (!installBinding(binding, error)) return fail("failed to load config: " + configPath + ": " + error, 23);
    }

    // The adapted configuration lives only in memory and reaches V2Ray as its standard input.
    const int mem = ::memfd_create("xray-config", 0);
    if (mem < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
    if (::write(mem, adapted.config.data(), adapted.config.size()) != ssize_t(adapted.config.size()) ||
        ::lseek(mem, 0, SEEK_SET) != 0 || ::dup2(mem, STDIN_FILENO) < 0)
        return fail(std::string("cannot pass the configuration: ") + std::strerror(errno));
    ::close(mem);

    setAssetLocation();
    const std::string link = coreLink();
    const std::string program = link.empty() ? kV2ray : link;
    const char* argv[] = {"xray", "-config", "stdin:", "-format", "json", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    return fail("cannot start the core " + program + ": " + std::strerror(errno));
}

int capture(const std::vector<std::string>& argv, std::string& out, int timeoutMs, size_t limit, bool quiet) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
        }
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < limit) out.append(buf, std::min(size_t(n), limit - out.size()));
    }
    ::close(pipefd[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int version() {
    std::string v2;
    capture({kV2ray, "-version"}, v2, 3000);
    std::string first = v2.substr(0, v2.find('\n'));
    std::cout << "Xray " << kVersion << " (Talvora stand-in core" << (first.empty() ? std::string() : " over " + first)
              << ")" << std::endl;
    std::cout << "A stand-in for the Xray core on this machine." << std::endl;
    return 0;
}

// V2Ray answers in protobuf text form: "stat: <\n  name: \"...\"\n  value: 12\n>"; a zero value
// is left out.
int statsQuery(const std::vector<std::string>& args) {
    std::string server = "127.0.0.1:8080", pattern;
    bool reset = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto valueOf = [&](const std::string& flag, std::string& slot) {
            for (const std::string& f : {"-" + flag, "--" + flag}) {
                if (a.rfind(f + "=", 0) == 0) {
                    slot = a.substr(f.size() + 1);
                    return true;
                }
                if (a == f && i + 1 < args.size()) {
                    slot = args[++i];
                    return true;
                }
            }
            return false;
        };
        if (valueOf("server", server) || valueOf("s", server) || valueOf("pattern", pattern)) continue;
        if (a == "-reset" || a == "--reset") reset = true;
    }
    std::string host;
    const auto colon = server.rfind(':');
    host = colon == std::string::npos ? server : server.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!standin::xray::isLoopbackAddress(host)) return fail("api: the server must be on loopback: " + server);

    std::string request = "pattern: " + nlohmann::json(pattern).dump() + " reset: " + (reset ? "true" : "false");
    std::string out;
    const int rc = capture({kV2ctl, "api", "--server=" + server, "StatsService.QueryStats", request}, out, 3000);
    if (rc != 0) return fail("api statsquery: failed to call the service at " + server);

    nlohmann::ordered_json stat = nlohmann::ordered_json::array();
    static const std::regex entry(R"re(stat:\s*[<{]\s*name:\s*"((?:[^"\\]|\\.)*)"\s*(?:value:\s*(-?\d+)\s*)?[>}])re");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::string value = (*it)[2].matched ? (*it)[2].str() : "0";
        if ((*it)[1].str().find(std::string(">>>") + standin::xray::kApiInboundTag + ">>>") != std::string::npos)
            continue;
        stat.push_back({{"name", (*it)[1].str()}, {"value", std::stoll(value)}});
    }
    std::cout << nlohmann::ordered_json{{"stat", stat}}.dump(2) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return fail("usage: xray run -c PATH | version | api statsquery -server=ADDR", 1);
    const std::string cmd = args[0];
    if (cmd == "run") return run({args.begin() + 1, args.end()});
    if (cmd == "version" || cmd == "-version" || cmd == "--version") return version();
    if (cmd == "api" && args.size() >= 2 && args[1] == "statsquery") return statsQuery({args.begin() + 2, args.end()});
    if (cmd.rfind("-c", 0) == 0 || cmd.rfind("-config", 0) == 0) return run(args);  // "run" is the default command
    return fail("unknown command: " + cmd, 1);
}
