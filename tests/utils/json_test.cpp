#include "utils/json.h"

#include <gtest/gtest.h>


namespace morvik::utils {
namespace {

TEST(JSONEncoder, GoCompatibleBytes) {
  struct Case {
    ojson in;
    std::string out;
  } cases[] = {
      {ojson("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {ojson("\xE2\x80\xA8 中文"), R"("\u2028 中文")"},
      {ojson("q\"\\\n\x01"), R"("q\"\\\n\u0001")"},
      {ojson(2.0), "2"},
      {ojson(2.5), "2.5"},
      {ojson(1e21), "1e+21"},
      {ojson(1e20), "100000000000000000000"},
      {ojson(0.000001), "0.000001"},
      {ojson(1e-7), "1e-7"},
      {ojson(0.1), "0.1"},
      {ojson(-3), "-3"},
      {ojson::array(), "[]"},
      {ojson{{"b", 1}, {"a", nullptr}}, R"({"b":1,"a":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.in), c.out);
  EXPECT_EQ(MarshalJSON(ojson(std::string("\xff"))), R"("\ufffd")");
  nlohmann::json sorted = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(MarshalJSON(sorted), R"({"alpha":2,"zeta":1})");
  // EncodeJSON gives the same bytes plus a trailing newline.
  EXPECT_EQ(EncodeJSON(ojson{{"x", true}}), "{\"x\":true}\n");
}

}  // namespace
}  // namespace morvik::utils
