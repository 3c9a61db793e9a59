// The JPEG reader's ICC profile, from a file another writer made: display-p3-cjpeg.jpg is a
// 16 x 12 picture written by libjpeg-turbo's `cjpeg -icc display-p3.icc`.
#include <gtest/gtest.h>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/files.h"

namespace {

TEST(JpegIcc, ProfileWrittenByCjpegIsReadWhole) {
  const support::Bytes profile = support::ReadFixture("jpeg/display-p3.icc");
  Picture picture;
  ASSERT_TRUE(LoadFile(picture, support::FixturePath("jpeg/display-p3-cjpeg.jpg"), type_id::kJpeg))
      << picture.LastError();
  EXPECT_EQ(support::Bytes(picture.IccProfile().begin(), picture.IccProfile().end()), profile);
}

}  // namespace
