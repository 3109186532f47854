#pragma once

// The local backend (veltra_local_backend) started as a process: what it prints once it listens,
// and the client's settings that point at it. Header-only.

#include <fstream>
#include <string>

namespace veltra::test {

struct LocalBackendOrigins {
  std::string https;
  std::string http;
  std::string ca;  // the file of its CA certificate
  bool complete() const { return !https.empty() && !http.empty() && !ca.empty(); }
};

// The lines "origin https://...", "origin http://..." and "ca <file>" of its output so far.
inline LocalBackendOrigins readLocalBackendOrigins(const std::string& outputPath) {
  LocalBackendOrigins found;
  std::ifstream out(outputPath);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("origin https://", 0) == 0 && found.https.empty()) found.https = line.substr(7);
    if (line.rfind("origin http://", 0) == 0 && found.http.empty()) found.http = line.substr(7);
    if (line.rfind("ca ", 0) == 0) found.ca = line.substr(3);
  }
  return found;
}

// veltra_settings.json for a client of that backend: its API and the geo-IP services.
inline std::string clientSettingsFor(const LocalBackendOrigins& origins) {
  return "{\"backend\": {\"candidates\": [\"" + origins.https + "\"]}, \"geoIp\": {\"detail\": \"" +
         origins.https + "\", \"geo\": \"" + origins.https + "\", \"query\": \"" + origins.http + "\"}}\n";
}

}  // namespace veltra::test
