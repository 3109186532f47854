#pragma once
// The request table: each line as the client sends it, with its exact answer, or no answer
// and the log line that the service writes instead. It is run over the pipe (or socket) of
// an in-process server and, on Linux, of the "console" program. The core host behind it has
// no core library, so a configuration that passes every check is answered "load core library".

#include <string>
#include <vector>

namespace veltra::test {

struct TableRow {
  const char* name;
  std::string request;  // sent as is; most rows end in a line feed
  std::string answer;   // "" = no answer
  std::string log;      // for rows without answer: text of the log line
};

inline std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"id":"big","action":"start","config":"<text>"} with the text escaped for JSON.
inline std::string startWith(const std::string& configJsonString) {
  return "{\"id\":\"big\",\"action\":\"start\",\"config\":" + configJsonString + "}\n";
}

inline std::vector<TableRow> requestTable() {
  const std::string pong = "{\"id\":null,\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n";
  auto refused = [](const std::string& id, const std::string& error) {
    return "{\"id\":" + id + ",\"ok\":false,\"error\":\"" + error + "\",\"data\":null}\n";
  };
  const std::string noLibrary = refused("\"big\"", "load core library");
  // A configuration of exactly 4,194,304 bytes: a JSON string "xxx...".
  const std::string exact = "\"\\\"" + std::string(4194304 - 2, 'x') + "\\\"\"";
  const std::string oneMore = "\"\\\"" + std::string(4194304 - 1, 'x') + "\\\"\"";
  return {
      {"ping without id", "{\"action\":\"ping\"}\n", pong, ""},
      {"ping with id and an unknown key holding an array",
       "{\"id\":\"42\",\"action\":\"ping\",\"extra\":[1,{\"x\":[2,null]}]}\n",
       "{\"id\":\"42\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n", ""},
      {"array form", "[\"7\",\"ping\",null]\n",
       "{\"id\":\"7\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n", ""},
      {"non-ASCII id kept as UTF-8", "{\"id\":\"caf\xC3\xA9 \\u2713\",\"action\":\"ping\"}\n",
       "{\"id\":\"caf\xC3\xA9 \xE2\x9C\x93\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n", ""},
      {"Unicode white space around the line and bytes after the line feed",
       "\xC2\xA0 {\"action\":\"ping\"}\xE3\x80\x80\r\n{\"garbage", pong, ""},
      {"status with no core", "{\"id\":\"s\",\"action\":\"status\"}\n",
       "{\"id\":\"s\",\"ok\":true,\"error\":null,\"data\":{\"error\":null,\"running\":false,\"state\":"
       "\"stopped\"}}\n",
       ""},
      {"stop with no core", "{\"id\":\"t\",\"action\":\"stop\"}\n",
       "{\"id\":\"t\",\"ok\":true,\"error\":null,\"data\":null}\n", ""},
      {"no action", "{\"id\":\"1\"}\n", refused("\"1\"", "unknown action"), ""},
      {"action spelt in capitals", "{\"id\":\"2\",\"action\":\"PING\"}\n", refused("\"2\"", "unknown action"),
       ""},
      {"start without config", "{\"id\":\"big\",\"action\":\"start\"}\n",
       refused("\"big\"", "missing config"), ""},
      {"start with null config", "[\"big\",\"start\",null]\n", refused("\"big\"", "missing config"), ""},
      {"start with empty config", startWith("\"\""), refused("\"big\"", "empty config"), ""},
      {"start with white-space config", startWith("\" \\t\\n\\u3000\\u00a0\""),
       refused("\"big\"", "empty config"), ""},
      {"start with 5 MiB of spaces", startWith("\"" + std::string(5 << 20, ' ') + "\""),
       refused("\"big\"", "empty config"), ""},
      {"start with exactly 4 MiB", startWith(exact), noLibrary, ""},
      {"start with one byte more", startWith(oneMore), refused("\"big\"", "config too large (4194305 bytes)"),
       ""},
      {"start with a bare number", startWith("\"5\""), noLibrary, ""},
      {"start with 128 levels", startWith("\"" + nested(128) + "\""), noLibrary, ""},
      {"start with 129 levels", startWith("\"" + nested(129) + "\""),
       refused("\"big\"", "config is not valid JSON"), ""},
      {"start with an unclosed object", startWith("\"{\\\"password\\\":\\\"hunter2\\\"\""),
       refused("\"big\"", "config is not valid JSON"), ""},
      {"start with two values", startWith("\"1 2\""), refused("\"big\"", "config is not valid JSON"), ""},
      {"array of two", "[\"7\",\"ping\"]\n", "",
       "pipe handle error: invalid request: [\"*\",\"*\"]\n\nCaused by:\n    the array form takes exactly "
       "three elements"},
      {"array of four", "[\"7\",\"ping\",null,null]\n", "",
       "pipe handle error: invalid request: [\"*\",\"*\",null,null]"},
      {"numeric id", "{\"id\":5,\"action\":\"ping\"}\n", "",
       "pipe handle error: invalid request: {\"id\":#,\"action\":\"*\"}\n\nCaused by:\n    \"id\" must be a "
       "string or null"},
      {"only null", "null\n", "",
       "pipe handle error: invalid request: null\n\nCaused by:\n    a request is a JSON object or array"},
      {"empty line", "\n", "",
       "pipe handle error: invalid request: \n\nCaused by:\n    JSON syntax error at byte 1"},
      {"duplicate action", "{\"action\":\"ping\",\"action\":\"status\"}\n", "",
       "pipe handle error: invalid request: {\"action\":\"*\",\"action\":\"*\"}\n\nCaused by:\n    duplicate "
       "key \"action\""},
      {"duplicate unknown key", "{\"x\":1,\"x\":2,\"action\":\"ping\"}\n", "",
       "Caused by:\n    duplicate key\n"},
      {"garbage", "hello there\n", "",
       "pipe handle error: invalid request: # #\n\nCaused by:\n    JSON syntax error"},
      {"invalid UTF-8", "{\"action\":\"ping\"}\xFF\n", "",
       "pipe handle error: request is not valid UTF-8 (invalid byte at offset 17)\n"},
      {"credentials stay out of the log",
       "{\"id\":7,\"action\":\"start\",\"config\":\"{\\\"password\\\":\\\"hunter2\\\"}\"}\n", "",
       "pipe handle error: invalid request: {\"id\":#,\"action\":\"*\",\"config\":\"*\"}\n"},
  };
}

}  // namespace veltra::test
