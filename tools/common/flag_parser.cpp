// Parsing the tools' flags.
#include "common/flag_parser.h"

#include <cerrno>
#include <cstdlib>

bool ParseInt(const std::string& text, long low, long high, int* value) {
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because end then points at the terminating null as it does
    // after a good number. The bounds must fit in int for the cast below.
    if (text.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) return false;
    *value = static_cast<int>(parsed);
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    // Neighbouring separators give empty parts: "a,,b" cut at ',' becomes "a", "" and "b".
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// The closure keeps the target pointer, so the int must outlive the flag.
Flag IntFlag(const std::string& name, int* target, long low, long high) {
    return {name, true, [=](const std::string& value) { return ParseInt(value, low, high, target); },
            std::to_string(low) + " to " + std::to_string(high)};
}

Flag TextFlag(const std::string& name, std::string* target) {
    return {name, true,
            [=](const std::string& value) {
                *target = value;
                return true;
            },
            std::string()};
}

// Only ever sets true, so the caller gives the target its starting value.
Flag SwitchFlag(const std::string& name, bool* target) {
    return {name, false,
            [=](const std::string&) {
                *target = true;
                return true;
            },
            std::string()};
}

Flag CallFlag(const std::string& name, std::function<bool(const std::string& value)> take,
              std::string expected) {
    return {name, true, std::move(take), std::move(expected)};
}

// Flags take effect as they are read, so those before a bad argument have already changed their
// targets when the complaint is returned.
std::string ParseFlags(const std::vector<std::string>& args, size_t from,
                       const std::vector<Flag>& flags, std::vector<std::string>* rest) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const Flag* flag = nullptr;
        for (const Flag& f : flags) {
            // The search runs on after a match, so the later of two flags with the same name wins.
            if (f.name == arg) flag = &f;
        }
        if (flag == nullptr) {
            if (rest == nullptr) return "unknown option " + arg;
            rest->push_back(arg);
            continue;
        }
        if (!flag->takesValue) {
            flag->take(std::string());
            continue;
        }
        if (i + 1 >= args.size()) return arg + " needs a value";
        // The next argument is taken as the value even if it looks like a flag, and the increment
        // keeps the loop from reading it again.
        const std::string& value = args[++i];
        if (!flag->take(value)) {
            return "bad value for " + arg + ": '" + value + "'" +
                   (flag->expected.empty() ? "" : "; expected " + flag->expected);
        }
    }
    return std::string();
}

std::vector<std::string> Arguments(int argc, char** argv) {
    // With argc 0 both ends are argv itself, giving an empty list.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}
