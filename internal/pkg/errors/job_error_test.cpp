/*
 * Pins down the text a JobError renders and what its Err() carries. The text opens with a
 * three-byte mark, and a cause follows after ": " behind a mark of its own.
 */
#include "internal/pkg/errors/job_error.h"

#include <gtest/gtest.h>

namespace ow::errors {
namespace {

TEST(JobErrorTest, MessageAlone) {
  const JobError e("no accounts found for user");
  EXPECT_EQ(e.Error(), "\xE2\x81\xA3no accounts found for user");
  EXPECT_EQ(e.String(), e.Error());
  EXPECT_EQ(e.Err().Text(), e.Error());
  EXPECT_FALSE(e.Err().Code().has_value());
}

TEST(JobErrorTest, MessageWithCause) {
  const JobError e("failed to parse image url", Error("parse \"::\": missing protocol scheme"));
  EXPECT_EQ(e.Error(),
            "\xE2\x81\xA3"
            "failed to parse image url: \xE2\x81\xA3parse \"::\": missing protocol scheme");
  // A cause given as plain text renders in the same form as an Error cause.
  const JobError t("failed to create container", std::string_view("exit status 1"));
  EXPECT_EQ(t.String(),
            "\xE2\x81\xA3"
            "failed to create container: \xE2\x81\xA3"
            "exit status 1");
}

TEST(JobErrorTest, ErrKeepsTheCauseButNoCodeOfItsOwn) {
  static constexpr std::string_view kDenied = "job_error_test.denied";
  const JobError e("failed to create container",
                   Error("permission denied").WithCode(7).WithKind(kDenied));
  const Error err = e.Err();
  EXPECT_EQ(err.Text(), e.Error());
  EXPECT_FALSE(err.Code().has_value());
  // Code() looks at the error itself, while FindCode() also searches its causes, so the 7 is found
  // one level down.
  EXPECT_EQ(err.FindCode(), 7);
  EXPECT_TRUE(err.Is(kDenied));
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Text(), "permission denied");
  // A textual cause only lengthens the text; there is no Error object for Cause() to point to.
  EXPECT_EQ(JobError("failed", std::string_view("text")).Err().Cause(), nullptr);
}

TEST(JobErrorTest, EmptyMessageKeepsTheMark) { EXPECT_EQ(JobError("").Error(), "\xE2\x81\xA3"); }

}  // namespace
}  // namespace ow::errors
