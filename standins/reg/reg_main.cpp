// Stand-in for Windows' reg.exe over the stand-in hive: the query, add and delete forms with
// reg's output layout ("    Name    REG_TYPE    data", CRLF line ends) and exit codes
// (0 on success, 1 on a missing key or value, bad syntax or a refused prompt).
#include "common/hive.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using standin::hive::Value;

constexpr const char* kCrlf = "\r\n";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

int syntaxError(const std::string& op) {
    std::cerr << "ERROR: Invalid syntax." << kCrlf << "Type \"REG " << op << " /?\" for usage." << kCrlf;
    return 1;
}

int notFound() {
    std::cerr << "ERROR: The system was unable to find the specified registry key or value." << kCrlf;
    return 1;
}

struct Args {
    std::string key;
    std::optional<std::string> name;  // /v
    std::optional<std::string> type;  // /t
    std::optional<std::string> data;  // /d
    bool force = false;               // /f
    bool ok = true;
};

// reg takes switches with "/" or "-", in any case, after the key.
Args parseArgs(const std::vector<std::string>& a) {
    Args out;
    if (a.empty()) {
        out.ok = false;
        return out;
    }
    out.key = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string sw = lower(a[i]);
        auto next = [&](std::optional<std::string>& slot) {
            if (i + 1 >= a.size() || slot)
                out.ok = false;
            else
                slot = a[++i];
        };
        if (sw == "/v" || sw == "-v")
            next(out.name);
        else if (sw == "/t" || sw == "-t")
            next(out.type);
        else if (sw == "/d" || sw == "-d")
            next(out.data);
        else if (sw == "/f" || sw == "-f")
            out.force = true;
        else
            out.ok = false;
    }
    return out;
}

bool confirm(const std::string& question) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    answer = lower(answer);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    return answer == "y" || answer == "yes";
}

void printValue(const std::string& name, const Value& v) {
    std::cout << "    " << name << "    " << v.type << "    " << v.display() << kCrlf;
}

int query(const Args& a) {
    if (!standin::hive::canonicalKey(a.key) || a.type || a.data || a.force) return syntaxError("QUERY");
    const auto key = standin::hive::existingKey(a.key);
    if (!key) return notFound();
    if (a.name) {
        const auto v = standin::hive::get(*key, *a.name);
        if (!v) return notFound();
        // reg prints the name as stored; lookups ignore case, so read it back from the listing.
        std::string shown = *a.name;
        if (const auto all = standin::hive::list(*key))
            for (const auto& [n, _] : *all)
                if (lower(n) == lower(*a.name)) shown = n;
        std::cout << kCrlf << *key << kCrlf;
        printValue(shown, *v);
        std::cout << kCrlf;
        return 0;
    }
    const auto all = standin::hive::list(*key);
    if (!all) return notFound();
    std::cout << kCrlf << *key << kCrlf;
    for (const auto& [n, v] : *all) printValue(n, v);
    std::cout << kCrlf;
    return 0;
}

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            d = std::tolower(c) - 'a' + 10;
        else
            return std::nullopt;
        if (v > (max - uint64_t(d)) / uint64_t(base)) return std::nullopt;
        v = v * uint64_t(base) + uint64_t(d);
    }
    return v;
}

int add(const Args& a) {
    if (!a.ok || !standin::hive::canonicalKey(a.key) || !a.name) return syntaxError("ADD");
    Value v;
    v.type = a.type ? *a.type : "REG_SZ";
    for (auto& c : v.type) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string data = a.data.value_or("");
    if (v.type == "REG_SZ" || v.type == "REG_EXPAND_SZ") {
        v.text = data;
    } else if (v.type == "REG_DWORD" || v.type == "REG_QWORD") {
        const auto n = parseNumber(data.empty() ? "0" : data, v.type == "REG_DWORD" ? 0xffffffffULL : ~0ULL);
        if (!n) {
            std::cerr << "ERROR: Invalid syntax. Specify valid numeric value." << kCrlf;
            return 1;
        }
        v.number = *n;
    } else {
        std::cerr << "ERROR: Invalid key name." << kCrlf << "Type \"REG ADD /?\" for usage." << kCrlf;
        return 1;
    }
    if (!a.force && standin::hive::get(a.key, *a.name) && !confirm("Value " + *a.name + " exists, overwrite")) {
        std::cout << "The operation was canceled by the user." << kCrlf;
        return 1;
    }
    if (!standin::hive::set(a.key, *a.name, v)) {
        std::cerr << "ERROR: Access is denied." << kCrlf;
        return 1;
    }
    std::cout << "The operation completed successfully." << kCrlf;
    return 0;
}

int del(const Args& a) {
    if (!a.ok || !standin::hive::canonicalKey(a.key) || !a.name || a.type || a.data) return syntaxError("DELETE");
    if (!standin::hive::get(a.key, *a.name)) return notFound();
    if (!a.force && !confirm("Delete the registry value " + *a.name)) {
        std::cout << "The operation was canceled by the user." << kCrlf;
        return 1;
    }
    if (!standin::hive::remove(a.key, *a.name)) return notFound();
    std::cout << "The operation completed successfully." << kCrlf;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return syntaxError("");
    const std::string op = lower(args[0]);
    const Args a = parseArgs(std::vector<std::string>(args.begin() + 1, args.end()));
    if (op == "query") return a.ok ? query(a) : syntaxError("QUERY");
    if (op == "add") return add(a);
    if (op == "delete") return del(a);
    return syntaxError(op);
}
