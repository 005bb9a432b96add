// The addresses a summary names once more of them came than it keeps: the
// one that caused most, whenever it came.
#include "servers/net/held_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

TEST(held_report, the_address_that_caused_most_is_named_however_many_others_came) {
  const auto decoy = [](int i) { return "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250); };
  struct {
    const char* what;
    std::function<void(held_report&)> events;
    std::string named;  // the line's addresses begin so
  } rows[] = {
      {"one from each of 256 decoys first, then 500 from one address",
       [&](held_report& r) {
         for (int i = 0; i < 256; ++i) r.count(0, decoy(i));
         for (int i = 0; i < 500; ++i) r.count(0, "127.0.0.77");
       },
       ", from 127.0.0.77 (500), "},
      {"an address already kept keeps counting while hundreds of others come and go",
       [&](held_report& r) {
         for (int i = 0; i < 5; ++i) r.count(0, "127.0.0.77");
         for (int i = 0; i < 600; ++i) r.count(0, decoy(i));
         for (int i = 0; i < 5; ++i) r.count(0, "127.0.0.77");
       },
       ", from 127.0.0.77 (10), "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    held_report r;
    row.events(r);
    const std::string addresses = r.take_addresses();
    EXPECT_EQ(addresses.rfind(row.named, 0), 0u) << addresses;
    // More addresses came than are kept: the line says the rest is a floor.
    EXPECT_NE(addresses.find(" and at least "), std::string::npos) << addresses;
  }
}
