// The benchmark configuration: `routers` routers under http.routers with four to six text fields
// each (about 200 bytes a router, so 20,000 routers make about 4 MB). Every hundredth router is
// anchored and the nine after it merge its fields, so anchors, aliases and merge keys are read too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

namespace bench {

inline std::string GenerateRouterConfig(size_t routers) {
  std::string yaml = "http:\n  routers:\n";
  yaml.reserve(routers * 210 + 64);
  std::array<char, 256> line{};
  for (size_t i = 0; i < routers; ++i) {
    const auto n = static_cast<unsigned>(i);
    const unsigned base = n / 100;
    std::snprintf(line.data(), line.size(), "    router-%06u:%s\n", n,
                  n % 100 == 0 ? (" &base-" + std::to_string(base)).c_str() : "");
    yaml += line.data();
    if (n % 100 != 0 && n % 100 < 10) {
      std::snprintf(line.data(), line.size(), "      <<: *base-%u\n", base);
      yaml += line.data();
    }
    std::snprintf(line.data(), line.size(),
                  "      rule: \"host=r%06u.example.test && path=/api/v%u/items\"\n"
                  "      service: service-%06u\n",
                  n, n % 9, n);
    yaml += line.data();
    if (n % 100 >= 10 || n % 100 == 0) {
      std::snprintf(line.data(), line.size(),
                    "      entrypoints: %s\n"
                    "      middlewares: 'auth-%u, compress, headers-%u'\n",
                    n % 2 == 0 ? "web" : "websecure", n % 7, n % 13);
      yaml += line.data();
    }
    if (n % 3 == 0) {
      std::snprintf(line.data(), line.size(), "      priority: '%u'\n", n % 100);
      yaml += line.data();
    }
    if (n % 5 == 0) {
      std::snprintf(line.data(), line.size(), "      tls: resolver-%u\n", n % 4);
      yaml += line.data();
    }
  }
  return yaml;
}

}  // namespace bench
