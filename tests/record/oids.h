#pragma once
// Object ids as text and back, for the tests that compare with the git CLI.

#include <git2.h>
#include <gtest/gtest.h>

#include <string>

namespace vellumark::record {

inline std::string hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

inline git_oid oid(const std::string& hex_id) {
  git_oid id{};
  EXPECT_EQ(git_oid_fromstr(&id, hex_id.c_str()), 0) << hex_id;
  return id;
}

}  // namespace vellumark::record
