/*
 * A callable fake that the engine tests pass in as the program runner, so `reg` commands act on an
 * in-memory map instead of the registry. Each call is appended to `calls` before anything else
 * happens, so even a call that fails to start shows up there. `cannotStart` and `refuseWrites`
 * inject the two kinds of failure: a program that never starts, and a write that exits with code
 * 1. `setDword`, `setString` and `get` let a test arrange and inspect values directly without
 * recording a call.
 */
#pragma once

// An in-memory stand-in for reg.exe that answers add, delete and query for one key the way the
// real tool does (query output, exit codes), and records every call.

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/system_proxy_commands.h"

namespace veltra::test {

struct FakeReg {
  struct Value {
    std::string name;
    std::string type;
    std::string data;
  };
  // Lookups ignore letter case through the lower-cased key, while `Value.name` keeps the spelling
  // that `query` prints back.
  std::map<std::string, Value> values;          // by lower-case name
  std::vector<std::vector<std::string>> calls;  // program first, then the arguments
  // Return true to make that call fail to start.
  std::function<bool(const std::string& program, const std::vector<std::string>& args)> cannotStart;
  // "add" of these names ends with exit code 1 and changes nothing.
  std::vector<std::string> refuseWrites;

  static std::string lower(std::string s) {
    for (char& c : s) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  }

  void setDword(const std::string& name, long v) {
    // DWORDs are kept as decimal text, so `get` returns "0" or "1", while `query` prints them in
    // hex.
    values[lower(name)] = {name, "REG_DWORD", std::to_string(v)};
  }
  void setString(const std::string& name, const std::string& v) { values[lower(name)] = {name, "REG_SZ", v}; }
  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(lower(name));
    if (it == values.end()) {
      return std::nullopt;
    }
    return it->second.data;
  }

  ProxyRunResult operator()(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> call = {program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    ProxyRunResult r;
    // This runs after the call is recorded, so a refused start still counts in `calls` but leaves
    // `started` false.
    if (cannotStart && cannotStart(program, args)) {
      r.error = "cannot start program: not found";
      return r;
    }
    r.started = true;
    if (program == "rundll32.exe") {
      r.exitCode = 1;  // as under Wine
      return r;
    }
    // Any call not shaped as `reg <verb> <kKey> /v <name> ...` ends with exit code 1; a call under
    // another key is refused the same way.
    if (program != "reg" || args.size() < 4 || args[1] != winproxy::kKey || args[2] != "/v") {
      r.exitCode = 1;
      return r;
    }
    const std::string& name = args[3];
    auto it = values.find(lower(name));
    if (args[0] == "query") {
      if (it == values.end()) {
        r.exitCode = 1;
        r.standardError = "reg: Unable to find the specified registry value";
        return r;
      }
      std::string data = it->second.data;
      if (it->second.type == "REG_DWORD") {
        char hex[32];
        // The stored decimal becomes hex as `reg` prints it: "1" gives "0x1" and "4294967295"
        // gives "0xffffffff".
        std::snprintf(hex, sizeof hex, "0x%lx", std::stol(data));
        data = hex;
      }
      r.exitCode = 0;
      r.standardOutput =
          "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
          "    " +
          it->second.name + "    " + it->second.type + "    " + data + "\r\n\r\n";
      return r;
    }
    if (args[0] == "delete" && args.size() == 5 && args[4] == "/f") {
      // Deleting a value that is not there ends with exit code 1 and changes nothing.
      r.exitCode = it == values.end() ? 1 : 0;
      if (it != values.end()) {
        values.erase(it);
      }
      return r;
    }
    if (args[0] == "add" && args.size() == 9 && args[4] == "/t" && args[6] == "/d" && args[8] == "/f") {
      for (const std::string& refused : refuseWrites) {
        // This matches the name exactly as passed, with letter case, unlike the lookups in
        // `values`.
        if (refused == name) {
          r.exitCode = 1;
          return r;
        }
      }
      // The type and data come from the `/t` and `/d` arguments, and an existing value of the same
      // name is replaced.
      values[lower(name)] = {name, args[5], args[7]};
      r.exitCode = 0;
      return r;
    }
    r.exitCode = 1;
    return r;
  }
};

}  // namespace veltra::test
