#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "desktop/src/video/replaceable_maker.hpp"

namespace pellakin::desktop::video {
namespace {

Result<std::unique_ptr<std::string>> product_worker() { return std::make_unique<std::string>("product"); }

TEST(ReplaceableMaker, AnInstalledMakerReplacesTheProductsUntilAnEmptyOneIsSet) {
  ReplaceableMaker<std::string> maker(product_worker);
  auto made = [&] {
    auto w = maker.make();
    return w ? **w : "error: " + w.error();
  };
  EXPECT_EQ(made(), "product");
  maker.set([] { return Result<std::unique_ptr<std::string>>(std::make_unique<std::string>("scripted")); });
  EXPECT_EQ(made(), "scripted");
  maker.set([] { return Result<std::unique_ptr<std::string>>(std::unexpected(std::string("no model"))); });
  EXPECT_EQ(made(), "error: no model");
  maker.set({});
  EXPECT_EQ(made(), "product");
}

}  // namespace
}  // namespace pellakin::desktop::video
