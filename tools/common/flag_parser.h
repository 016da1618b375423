// The tools' one parser of command-line flags: "--name value" and "--name"
// switches, each with what it does with its value. No state of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A decimal integer from low to high with nothing after it.
bool ParseInt(const std::string& text, long low, long high, int* value);

// text cut at every separator; an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator);

struct Flag {
    std::string name;  // "--channels"
    bool takesValue;
    // Takes the value ("" for a switch); false when the value is bad.
    std::function<bool(const std::string& value)> take;
    // What a good value is, for the complaint about a bad one: "1 to 36".
    std::string expected;
};

// expected names the range.
Flag IntFlag(const std::string& name, int* target, long low, long high);
Flag TextFlag(const std::string& name, std::string* target);
Flag SwitchFlag(const std::string& name, bool* target);
Flag CallFlag(const std::string& name, std::function<bool(const std::string& value)> take,
              std::string expected = std::string());

// Reads args from index from on. An argument that names no flag goes to
// *rest, or is a complaint when rest is null. Returns the complaint, empty
// when every argument was taken: "unknown option --x", "--x needs a value",
// "bad value for --x: 'v'", then "; expected ..." when the flag says.
std::string ParseFlags(const std::vector<std::string>& args, size_t from,
                       const std::vector<Flag>& flags, std::vector<std::string>* rest = nullptr);

// argv[1...] as strings.
std::vector<std::string> Arguments(int argc, char** argv);
