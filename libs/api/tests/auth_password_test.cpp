/*
 * Checks password hashing and verification against implementations other than the one under test:
 * Python's argon2 module, a file of stored vectors and libargon2's low-level call. Hashes made
 * here are verified by Python, and hashes made there are verified here. The rest covers the string
 * parser: which optional parameters it accepts, which of them enter the hash, and which malformed
 * strings must give false. The shell helpers serve the Python checks, and b64 builds the fields of
 * strings assembled by hand.
 */
#include "auth_fixture.hpp"

#include <brovand_api/auth/password.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <argon2.h>

namespace {

namespace auth = brovand_api::auth;
using brovand_api::test::AuthFixture;

// Runs Debian's Python (the python3-argon2 module is visible to it only) and
// gives its exit status; the arguments are quoted for the shell.
int run_python(const std::string& script, const std::vector<std::string>& args) {
    // The script goes between single quotes as it is, so it must not contain one itself; only the
    // arguments are escaped.
    std::string cmd = "/usr/bin/python3 -c '" + script + "'";
    for (const std::string& a : args) {
        std::string quoted = "'";
        // A quote inside an argument closes the string, adds an escaped quote and opens it again:
        // it's becomes 'it'\''s'.
        for (const char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " " + quoted + "'";
    }
    cmd += " >/dev/null 2>&1";
    // This is the status as system() reports it, in which an exit code of 1 reads as 256 on Linux.
    // Compare it with zero only.
    return std::system(cmd.c_str());
}

// What a Python snippet prints on its standard output.
std::string python_output(const std::string& script) {
    // Stays empty when the pipe cannot be opened or the script fails before printing, so the
    // caller has to check for that.
    std::string out;
    FILE* pipe = ::popen(("/usr/bin/python3 -c '" + script + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    // A line longer than the buffer arrives in pieces, which are joined again; the size puts no
    // limit on the output.
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) out += buf.data();
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
    // libargon2 has no public encoder for raw bytes; build the unpadded form.
    static constexpr std::string_view A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t b : bytes) {
        // At most 4 bits are left over from earlier bytes, so 12 bits matter at a time. Older ones
        // may fall off the top of the 32-bit value unnoticed.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            s += A[(acc >> bits) & 63];
        }
    }
    // Leftover bits are filled with zeros on the right. The bytes 1 to 5 are 40 bits: six
    // characters take 36, and the last four, 0101, become 010100, which is 20 or 'U'.
    if (bits > 0) s += A[(acc << (6 - bits)) & 63];
    return s;
}

TEST(ApiPassword, WrittenFormVerifiesHereAndInPython) {
    AuthFixture f;
    const std::optional<std::string> hash = auth::hash_password(*f.rt, "correct horse battery");
    ASSERT_TRUE(hash);
    // Unpadded lengths: a 16-byte salt is 128 bits and takes 22 characters, a 32-byte hash is 256
    // bits and takes 43.
    EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << *hash;
    EXPECT_TRUE(auth::verify_password(*hash, "correct horse battery"));
    EXPECT_FALSE(auth::verify_password(*hash, "correct horse batterY"));
    EXPECT_FALSE(auth::verify_password(*hash, ""));
    const auto other = auth::hash_password(*f.rt, "correct horse battery");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *hash);  // a fresh salt each time

    // Python takes type and costs from the hash string, so its own defaults need not match ours. A
    // mismatch raises an exception, which also ends in a nonzero status.
    const std::string verify = "import sys, argon2; sys.exit(0 if argon2.PasswordHasher().verify(sys.argv[1], sys.argv[2]) else 1)";
    EXPECT_EQ(run_python(verify, {*hash, "correct horse battery"}), 0);
    EXPECT_NE(run_python(verify, {*hash, "wrong"}), 0);

    // Without random bytes for the salt there must be no hash at all, not one with a predictable
    // salt.
    f.random->fail = true;
    EXPECT_FALSE(auth::hash_password(*f.rt, "x"));
}

TEST(ApiPassword, VectorsFromPythonAndTheCli) {
    std::ifstream in(brovand_common::sim::test_data_path("argon2_vectors.txt"));
    ASSERT_TRUE(in);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        // Each line is a password, a tab and the hash string. The first tab splits it, so a
        // password may hold spaces but no tab.
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        const std::string password = line.substr(0, tab);
        const std::string phc = line.substr(tab + 1);
        SCOPED_TRACE(phc);
        EXPECT_TRUE(auth::verify_password(phc, password));
        EXPECT_FALSE(auth::verify_password(phc, password + "x"));
        ++count;
    }
    // Keeps an emptied or shortened file from passing with few or no vectors checked. Adding a
    // vector means raising this number.
    EXPECT_EQ(count, 5);
    // And hashes Python makes now, with fresh salts.
    for (const std::string type : {"I", "D", "ID"}) {
        for (const std::string version : {"16", "19"}) {
            // The Python strings use double quotes because python_output wraps the script in
            // single ones. The small costs keep the six combinations quick.
            const std::string phc = python_output(
                "import os; from argon2.low_level import hash_secret, Type; print(hash_secret(b\"s3cret\", "
                "os.urandom(16), time_cost=2, memory_cost=64, parallelism=2, hash_len=32, type=Type." +
                type + ", version=" + version + ").decode())");
            SCOPED_TRACE(phc);
            // An empty string means that Python failed, which should not be reported as a failed
            // verification.
            ASSERT_FALSE(phc.empty());
            EXPECT_TRUE(auth::verify_password(phc, "s3cret"));
            EXPECT_FALSE(auth::verify_password(phc, "s3creT"));
        }
    }
}

// libargon2's own decoder refuses keyid and data; ours carries both, data
// as the associated data.
TEST(ApiPassword, KeyIdAndDataAreTakenFromTheString) {
    const std::string password = "pw";
    const std::vector<std::uint8_t> salt{'s', 'o', 'm', 'e', 's', 'a', 'l', 't', '1', '2'};
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
    std::vector<std::uint8_t> out(32);
    // The high-level libargon2 functions take no associated data, so the context is filled by
    // hand. The zeroed fields leave the secret unset.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = 32;
    // The context holds pointers to non-const bytes, so the const inputs are copied into vectors
    // that live until the call.
    std::vector<std::uint8_t> pwd(password.begin(), password.end());
    ctx.pwd = pwd.data();
    // The length of "pw"; it has to change together with the password above.
    ctx.pwdlen = 2;
    std::vector<std::uint8_t> salt_copy = salt;
    ctx.salt = salt_copy.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    std::vector<std::uint8_t> ad = data;
    ctx.ad = ad.data();
    ctx.adlen = static_cast<std::uint32_t>(ad.size());
    ctx.t_cost = 1;
    ctx.m_cost = 64;
    ctx.lanes = 2;
    ctx.threads = 2;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    // The key id was not given to the context, so the match below shows that it is accepted but
    // does not enter the hash.
    const std::string phc = "$argon2id$v=19$m=64,t=1,p=2,keyid=" + b64({9, 8, 7}) + ",data=" + b64(data) + "$" +
                            b64(salt) + "$" + b64(out);
    EXPECT_TRUE(auth::verify_password(phc, password));
    EXPECT_FALSE(auth::verify_password(phc, "pW"));
    EXPECT_NE(argon2_verify(phc.c_str(), password.data(), password.size(), Argon2_id), ARGON2_OK);
    // Same hash, different data: this must fail, or the data would be parsed and then ignored.
    const std::string other_data = "$argon2id$v=19$m=64,t=1,p=2,keyid=" + b64({9, 8, 7}) + ",data=" + b64({1, 2, 3}) +
                                   "$" + b64(salt) + "$" + b64(out);
    EXPECT_FALSE(auth::verify_password(other_data, password));
    // Without the data the hash is another one.
    const std::string no_data = "$argon2id$v=19$m=64,t=1,p=2$" + b64(salt) + "$" + b64(out);
    EXPECT_FALSE(auth::verify_password(no_data, password));
}

TEST(ApiPassword, AnythingButAnArgon2StringNeverMatches) {
    const std::string good = "$argon2id$v=16$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY";
    // Among the malformed forms are a missing, repeated or unknown parameter, a leading zero,
    // padding, a salt that is too short and a zero time cost. The last entry swaps the final Y for
    // Z. That character carries four hash bits and two filler bits, and Y (011000) and Z (011001)
    // differ only in the filler, so a lenient decoder would get the same bytes and accept it.
    const std::vector<std::string> bad{
        "",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "brova-auth-corrupt-sessions-revoked",
        "$argon2x$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=17$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=64,t=2$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=64,t=2,p=1,m=64$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=64,t=2,p=1,x=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=064,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA==$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=64,t=2,p=1$c2Fsd$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA",
        "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY$",
        "$argon2id$v=19$m=64,t=0,p=1$c2FsdHNhbHRzYWx0MTIzNA$ZzKpDDpXkSdMupeHjwFoIcGp3z8t1Cmk0o5wbjAOFqY",
        good.substr(0, good.size() - 1) + "Z",
    };
    // Shows that the password and the base string do match, so the refusal of the altered copy is
    // down to its last character.
    EXPECT_TRUE(auth::verify_password(good, "correct horse"));
    for (const std::string& s : bad) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(auth::verify_password(s, "correct horse"));
    }
}

}  // namespace
