// The image record, allocation, Print and TypeName.
#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

std::string Printed(void (*body)())
{
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

TEST(TypeName, NamesEachTypeAndUnknown)
{
    EXPECT_STREQ(TypeName(1), "ppm");
    EXPECT_STREQ(TypeName(2), "bmp");
    EXPECT_STREQ(TypeName(3), "fit");
    EXPECT_STREQ(TypeName(0), "(unknown)");
    EXPECT_STREQ(TypeName(4), "(unknown)");
}
}  // namespace
