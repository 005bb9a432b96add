// A host root and a reset configuration record for each configuration test.
#pragma once
#include "core/config/config.h"
#include "core/config/config_keys.h"
#include "core/config/config_validate.h"
#include "core/config/device_facts.h"
#include "core/file_util.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class config_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    use_device(nullptr);
    for (auto& list : box_cfg().tty_cmd) list.clear();
    box_cfg().device_number = 0;  // kept by the defaults when there is no identifier
    config_set_defaults();
  }
  void TearDown() override {
    reset_config_device_facts();
    host_fixture::TearDown();
  }

  // A device identifier (or none) and no Wi-Fi interface.
  void use_device(const uint8_t* id) {
    config_device_facts f;
    if (id) {
      uint8_t copy[8];
      std::memcpy(copy, id, 8);
      f.read_device_id = [copy](uint8_t out[8]) {
        std::memcpy(out, copy, 8);
        return true;
      };
    } else {
      f.read_device_id = [](uint8_t*) { return false; };
    }
    f.get_if_mac_text = [](const std::string&, std::string&) { return false; };
    install_config_device_facts(f);
  }

  void put_file(const std::string& box_path, const std::string& text) {
    std::string path = real(box_path);
    platform::make_parent_dirs(path);
    ASSERT_TRUE(write_whole_file(path, text));
  }
  std::string file(const std::string& box_path) const { return read_whole_file(real(box_path)); }
};

// Reads or writes any key instance by its expanded box.ini name.
inline bool find_key_instance(const std::string& name, const config_key*& row, int& i, int& j) {
  for (const auto& key : config_keys()) {
    bool found = false;
    for_each_instance(key, [&](int a, int b) {
      if (!found && expand_key(key, a, b) == name) {
        found = true;
        i = a;
        j = b;
      }
    });
    if (found) {
      row = &key;
      return true;
    }
  }
  return false;
}

inline std::string key_text(const std::string& name) {
  const config_key* row = nullptr;
  int i = 0, j = 0;
  if (!find_key_instance(name, row, i, j)) return "<no key " + name + ">";
  return key_value_text(*row, i, j);
}

inline void set_key(const std::string& name, const std::string& value) {
  const config_key* row = nullptr;
  int i = 0, j = 0;
  ASSERT_TRUE(find_key_instance(name, row, i, j)) << name;
  void* f = key_field(*row, i, j);
  switch (row->type) {
    case key_type::u32: ASSERT_TRUE(parse_ini_u32(value, *static_cast<uint32_t*>(f))) << name; break;
    case key_type::i32: ASSERT_TRUE(parse_ini_i32(value, *static_cast<int32_t*>(f))) << name; break;
    case key_type::text: *static_cast<std::string*>(f) = value; break;
    case key_type::bytes: static_cast<byte_list*>(f)->clear(); parse_byte_list(value, *static_cast<byte_list*>(f)); break;
  }
}

// A number the key's users can work with: the candidate when it fits the
// key's range and check, else the first that does from a place inside the
// range the candidate picks.
inline int64_t fitting_number(const config_key& key, int64_t candidate) {
  if (config_number_fits(key, candidate)) return candidate;
  int64_t low = key.ranged ? key.low : 0, high = key.ranged ? key.high : 65535;
  uint64_t span = uint64_t(high - low) + 1;
  int64_t v = low + int64_t(uint64_t(candidate) % span);
  for (uint64_t n = 0; n < span; ++n, v = v == high ? low : v + 1)
    if (config_number_fits(key, v)) break;
  return v;
}

// Generated values keep each ceiling above its floor (validation would lift
// it otherwise); expected follows the changed ones.
inline void lift_ceilings(std::map<std::string, std::string>& expected) {
  for (const config_key& key : config_keys()) {
    if (!key.above_key) continue;
    const config_key& floor = *find_config_key(key.above_key);
    for_each_instance(key, [&](int i, int j) {
      auto* ceiling = static_cast<uint32_t*>(key_field(key, i, j));
      uint32_t floor_value = *static_cast<uint32_t*>(key_field(floor, i, j));
      if (*ceiling > floor_value) return;
      *ceiling = floor_value + 1;
      expected[expand_key(key, i, j)] = key_value_text(key, i, j);
    });
  }
}

// One rule case: the keys set before config_validate, and the keys expected after.
struct rule_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> given;
  std::vector<std::pair<std::string, std::string>> expected;
};
