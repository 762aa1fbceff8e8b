#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"

namespace zorv::feedback {
namespace {

Create validCreate() {
  Create c;
  c.submission_id = "submission_abcdefghijklmnopqrstuvwx";
  c.title = "Sync stalls";
  c.description = "The sync stops after the first file.";
  c.category = "bug";
  c.impact = "high";
  return c;
}

std::string validationError(const Create& c) {
  try {
    validateCreate(c);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

constexpr const char* kTitleLen = "feedback title must be 4-160 characters";
constexpr const char* kDescLen = "feedback description must be 8-20,000 characters";
constexpr const char* kControl = "feedback title and description must be plain text without control characters";
constexpr const char* kCategory = "feedback category must be bug, workflow, performance, feature, or docs";
constexpr const char* kImpact = "feedback impact must be low, medium, high, or blocking";
constexpr const char* kSecret = "feedback text contains a high-risk secret pattern";

TEST(FeedbackValidate, Table) {
  struct Case {
    const char* name;
    void (*edit)(Create&);
    const char* want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Create&) {}, ""},
      {"title 3 bytes", [](Create& c) { c.title = "abc"; }, kTitleLen},
      {"title 4 bytes", [](Create& c) { c.title = "abcd"; }, ""},
      {"title three 2-byte chars", [](Create& c) { c.title = "\xc3\xa9\xc3\xa9\xc3\xa9"; }, ""},
      {"title 3 bytes padded", [](Create& c) { c.title = "   abc \t "; }, kTitleLen},
      {"title padded with unicode space", [](Create& c) { c.title = "\xc2\xa0" "abc\xe3\x80\x80"; }, kTitleLen},
      {"title 160 bytes", [](Create& c) { c.title = std::string(160, 'a'); }, ""},
      {"title 161 bytes", [](Create& c) { c.title = std::string(161, 'a'); }, kTitleLen},
      {"description 7 bytes", [](Create& c) { c.description = "abcdefg"; }, kDescLen},
      {"description 20000 after trim", [](Create& c) { c.description = "  " + std::string(20000, 'x') + "\n"; }, ""},
      {"description 20001", [](Create& c) { c.description = std::string(20001, 'x'); }, kDescLen},
      {"title with tab", [](Create& c) { c.title = "tab\there"; }, ""},
      {"title with line feed", [](Create& c) { c.title = "two\nlines"; }, kControl},
      {"title with carriage return", [](Create& c) { c.title = "two\rlines"; }, kControl},
      {"description with breaks and tabs", [](Create& c) { c.description = "line one\r\nline\ttwo\n"; }, ""},
      {"DEL in title", [](Create& c) { c.title = "abc\x7f" "d"; }, kControl},
      {"DEL in description", [](Create& c) { c.description = "abcdefgh\x7f"; }, kControl},
      {"NUL in description", [](Create& c) { c.description = std::string("abcd\0efgh", 9); }, kControl},
      {"escape in description", [](Create& c) { c.description = "abcd\x1b[31mefgh"; }, kControl},
      {"U+0085 inside title", [](Create& c) { c.title = "ab\xc2\x85" "cd"; }, ""},
      {"invalid UTF-8 counts as U+FFFD", [](Create& c) { c.title = "ab\xff\xfe" "cd"; }, ""},
      {"category capitalised", [](Create& c) { c.category = "Bug"; }, kCategory},
      {"category padded", [](Create& c) { c.category = "bug "; }, kCategory},
      {"category docs", [](Create& c) { c.category = "docs"; }, ""},
      {"impact unknown", [](Create& c) { c.impact = "critical"; }, kImpact},
      {"impact blocking", [](Create& c) { c.impact = "blocking"; }, ""},
      {"length before control", [](Create& c) { c.title = "a\nb"; }, kTitleLen},
      {"control before category", [](Create& c) { c.title = "a\nbcd"; c.category = "x"; }, kControl},
      {"bearer in description",
       [](Create& c) { c.description = "header was Bearer abcdefghijklmnop0123"; }, kSecret},
      {"device code split across title and description",
       [](Create& c) {
         c.title = "Login asks for device code:";
         c.description = "ABCD-EFGH was shown";
       },
       kSecret},
      {"url with userinfo", [](Create& c) { c.description = "clone https://bob:hunter2@git.example/x"; }, kSecret},
      {"url without secrets", [](Create& c) { c.description = "see https://example.com/a?b=1"; }, ""},
  };
  for (const auto& tc : cases) {
    Create c = validCreate();
    tc.edit(c);
    EXPECT_EQ(validationError(c), tc.want) << tc.name;
  }
}

TEST(FeedbackValidate, LeavesCallerRecordUntouched) {
  Create c = validCreate();
  c.title = "  padded title  ";
  validateCreate(c);
  EXPECT_EQ(c.title, "  padded title  ");
}

const std::string kKeyBlock =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAKCAQEA\nline3\n-----END PRIVATE KEY-----";

TEST(FeedbackRedact, Patterns) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"private key multi-line", "a\n" + kKeyBlock + "\nb", "a\n[REDACTED PRIVATE KEY]\nb"},
      {"two private keys",
       kKeyBlock + " keep this " +
           "-----BEGIN OPENSSH PRIVATE KEY-----\nxyz\n-----END OPENSSH PRIVATE KEY-----",
       "[REDACTED PRIVATE KEY] keep this [REDACTED PRIVATE KEY]"},
      {"public key untouched", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      {"unknown key word untouched", "-----BEGIN FOO PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
       "-----BEGIN FOO PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----"},
      {"bearer lower case 16", "auth: bearer abcdefghijklmnop", "auth: Bearer [REDACTED]"},
      {"bearer 15 kept", "auth: bearer abcdefghijklmno", "auth: bearer abcdefghijklmno"},
      {"bearer glued kept", "xBearer abcdefghijklmnopqrs", "xBearer abcdefghijklmnopqrs"},
      {"machine credential", "cred parent_abc-1.ABCDEFGHIJKLMNOPQRST end", "cred [REDACTED ZORV CREDENTIAL] end"},
      {"client credential", "client_x.abcdefghijklmnopqrstuvwxyz", "[REDACTED ZORV CREDENTIAL]"},
      {"credential 19 kept", "parent_abc.ABCDEFGHIJKLMNOPQRS", "parent_abc.ABCDEFGHIJKLMNOPQRS"},
      {"credential case counts", "Parent_abc.ABCDEFGHIJKLMNOPQRST", "Parent_abc.ABCDEFGHIJKLMNOPQRST"},
      {"jwt", "t=eyJhbGciOiJI.eyJzdWIiOi.c2lnbmF0dXJl x", "t=[REDACTED TOKEN] x"},
      {"jwt short part kept", "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl"},
      {"device code", "Device code: ABCD-EFGH", "Device code: [REDACTED]"},
      {"setup equals", "setup=ABCDEFGH", "setup= [REDACTED]"},
      {"lower-case code", "enrollment_code = abcd efgh", "enrollment_code = [REDACTED]"},
      {"ten characters keep two", "device:ABCDEFGHJK", "device: [REDACTED]JK"},
      {"glued keyword", "mydevice code: ABCD-EFGH", "mydevice code: [REDACTED]"},
      {"code with 0 kept", "device code: ABCD-EFG0", "device code: ABCD-EFG0"},
      {"code with I kept", "device code: ABCD-EFGI", "device code: ABCD-EFGI"},
      {"url query and fragment", "see https://ex.com/p?a=1&b=2#top now", "see https://ex.com/p?REDACTED now"},
      {"url punctuation eaten", "(see https://ex.com/p?a=1).", "(see https://ex.com/p?REDACTED"},
      {"url without query", "https://ex.com/p#top", "https://ex.com/p#top"},
      {"url empty query", "https://ex.com/p?", "https://ex.com/p?"},
      {"url capital scheme kept", "HTTPS://ex.com/p?token=abc", "HTTPS://ex.com/p?token=abc"},
      {"url bad port kept", "https://ex.com:abc/p?token=abc", "https://ex.com:abc/p?token=abc"},
      {"url port with letters after digits kept", "https://ex.com:80x/p?a=1", "https://ex.com:80x/p?a=1"},
      {"url in quotes", "\"https://ex.com/?q=1\"", "\"https://ex.com/?REDACTED\""},
      {"url userinfo dropped", "https://user:password@host.example/repo.git",
       "https://host.example/repo.git"},
      {"url userinfo and query", "https://u:p@h.example/x?token=1", "https://h.example/x?REDACTED"},
  };
  for (const auto& tc : cases) EXPECT_EQ(redactText(tc.in), tc.want) << tc.name;
}

TEST(FeedbackRedact, Paths) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"home then config below it", {"/home/ann", "/home/ann/.config/zorv"}, "log at /home/ann/.config/zorv/x.log",
       "log at [REDACTED LOCAL PATH]/.config/zorv/x.log"},
      {"config then home", {"/home/ann/.config/zorv", "/home/ann"}, "/home/ann/.config/zorv/x and /home/ann/y",
       "[REDACTED LOCAL PATH]/x and [REDACTED LOCAL PATH]/y"},
      {"trimmed path", {"  /home/ann \n"}, "/home/ann/z", "[REDACTED LOCAL PATH]/z"},
      {"blank paths replace nothing", {"", "   "}, "a b  c", "a b  c"},
      {"after patterns", {"/home/ann"}, "https://x.example/home/ann?k=1", "https://x.example[REDACTED LOCAL PATH]?REDACTED"},
  };
  for (const auto& tc : cases) EXPECT_EQ(redactText(tc.in, tc.paths), tc.want) << tc.name;
}

TEST(FeedbackRedact, InvalidUtf8DoesNotBreakMatching) {
  std::string in = "\xff\xfe bearer abcdefghijklmnopq \xc3 https://h.example/?a=\xff";
  std::string out = redactText(in);
  EXPECT_NE(out.find("Bearer [REDACTED]"), std::string::npos);
  EXPECT_FALSE(hasHighRiskSecret(out));
}

TEST(FeedbackHighRisk, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"plain", "nothing to see here", false},
      {"private key", kKeyBlock, true},
      {"bearer", "Bearer 0123456789abcdefXYZ", true},
      {"bearer short", "Bearer 0123456789abcde", false},
      {"credential", "client_m.abcdefghijklmnopqrstu", true},
      {"jwt", "eyJabcdefgh.abcdefgh.abcdefgh", true},
      {"enrollment code", "enrollment code: WXYZ-2345", true},
      {"plain url", "https://example.com/a?b=1#c", false},
      {"capital scheme with token", "HTTPS://example.com/a?token=abc", true},
      {"sensitive key later in query", "https://example.com/?x=1&api_key=zz", true},
      {"sensitive key empty value", "https://example.com/?token=", false},
      {"bad port with secret", "https://ex.com:abc/p?secret=abc", true},
      {"userinfo", "https://user:pw@example.com/", true},
      {"user without password", "http://git@example.com", true},
      {"at sign in path", "https://example.com/users/@me", false},
      {"at sign in query", "https://example.com/?mail=a@b.c", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(hasHighRiskSecret(tc.text), tc.want) << tc.name;
}

// Secret forms beyond the fixed patterns: each is high-risk as written and
// redacted to text that no longer is; look-alikes are left alone.
TEST(FeedbackSecretForms, Table) {
  const std::string pgp_block = "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBGX\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----";
  const std::string encrypted_block = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBO\n-----END ENCRYPTED PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // equal to in: not a secret
  };
  const std::vector<Case> cases = {
      {"basic header", "Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: Basic [REDACTED]"},
      {"basic lower case", "-H 'authorization: basic dXNlcjpodW50ZXIy'", "-H 'authorization: basic [REDACTED]'"},
      {"basic prose", "Basic settings and basic dXNlcm5hbWU= stay", "Basic settings and basic dXNlcm5hbWU= stay"},
      {"npm auth token", "//npm.example.com/:_authToken=abc123def456 x", "//npm.example.com/:_authToken=[REDACTED] x"},
      {"npm auth", "_auth = dXNlcjpodW50ZXIy", "_auth = [REDACTED]"},
      {"npm token reference", "//registry.npmjs.org/:_authToken=${NPM_TOKEN}",
       "//registry.npmjs.org/:_authToken=${NPM_TOKEN}"},
      {"npm token", "NPM=npm_abcdefghijklmnopqrstuvwxyz0123456789", "NPM=[REDACTED TOKEN]"},
      {"aws access key id", "key AKIAIOSFODNN7EXAMPLE used", "key [REDACTED ACCESS KEY] used"},
      {"aws temporary key id", "ASIAIOSFODNN7EXAMPLE", "[REDACTED ACCESS KEY]"},
      {"aws secret key", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key = [REDACTED]"},
      {"google api key", "AIzaSyA1234567890abcdefghijklmnopqrstuv", "[REDACTED ACCESS KEY]"},
      {"azure account key", "AccountName=x;AccountKey=abcdefghijklmnopqrstuvwx==;EndpointSuffix=core",
       "AccountName=x;AccountKey=[REDACTED];EndpointSuffix=core"},
      {"github classic", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "[REDACTED TOKEN]"},
      {"github oauth", "token gho_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.", "token [REDACTED TOKEN]."},
      {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "[REDACTED TOKEN]"},
      {"gitlab", "glpat-abcdefghij0123456789", "[REDACTED TOKEN]"},
      {"slack", "xoxb-123456789012-abcdefghij", "[REDACTED TOKEN]"},
      {"short look-alike token", "ghp_short and glpat-x", "ghp_short and glpat-x"},
      {"postgres url", "postgres://app:s3cr3t@db.internal:5432/prod", "postgres://app:[REDACTED]@db.internal:5432/prod"},
      {"redis without user", "redis://:s3cr3t@cache:6379/0", "redis://:[REDACTED]@cache:6379/0"},
      {"at sign in password", "mongodb+srv://u:p@ss@cluster.example/db", "mongodb+srv://u:[REDACTED]@cluster.example/db"},
      {"url user without password", "ssh://git@host.example/repo.git", "ssh://git@host.example/repo.git"},
      {"password assignment", "export DB_PASSWORD=hunter2 && run", "export DB_PASSWORD=[REDACTED] && run"},
      {"quoted password", "password=\"hunter 2\" next", "password=\"[REDACTED]\" next"},
      {"password in a JSON string", R"({"msg":"login password=\"hunter 2\" failed"})",
       R"({"msg":"login password=\"[REDACTED]\" failed"})"},
      {"client secret in a query", "grant&client_secret=abc123&x=1", "grant&client_secret=[REDACTED]&x=1"},
      {"password reference", "PGPASSWORD=${PGPASSWORD}", "PGPASSWORD=${PGPASSWORD}"},
      {"password prose", "the password is wrong", "the password is wrong"},
      {"json password", R"({"user":"ann","password":"hunter2","n":1})", R"({"user":"ann","password":"[REDACTED]","n":1})"},
      {"json secret with escapes", R"({"client_secret" : "a\"b\\c"})", R"({"client_secret" : "[REDACTED]"})"},
      {"json inside a JSON string", R"({"body":"{\"db_password\": \"hunter2\"}"})",
       R"({"body":"{\"db_password\": \"[REDACTED]\"}"})"},
      {"json credentials", R"({"Credentials":"x1"})", R"({"Credentials":"[REDACTED]"})"},
      {"json empty password", R"({"password":""})", R"({"password":""})"},
      {"json word in a value", R"({"note":"my password","x":"y"})", R"({"note":"my password","x":"y"})"},
      {"pgp key block", "a\n" + pgp_block + "\nb", "a\n[REDACTED PRIVATE KEY]\nb"},
      {"encrypted key block", encrypted_block, "[REDACTED PRIVATE KEY]"},
  };
  for (const auto& tc : cases) {
    std::string got = redactText(tc.in);
    EXPECT_EQ(got, tc.want) << tc.name;
    EXPECT_EQ(hasHighRiskSecret(tc.in), tc.in != tc.want) << tc.name;
    EXPECT_FALSE(hasHighRiskSecret(got)) << tc.name;
    EXPECT_EQ(redactText(got), got) << tc.name;
  }
}

// The machine's own secrets, matched by value wherever they appear; short
// or structural values (a connector's "{}" configuration) are no secrets.
TEST(FeedbackHeldSecrets, RedactedAndRefused) {
  const HeldSecrets held = {"  a1b2c3d4e5f6a7b8c9d0  ", "", "   ", "{}\n", "seven-b", "tokenvalue-long"};
  const std::string text = "ctl=a1b2c3d4e5f6a7b8c9d0; x-tokenvalue-long-y; {} seven-b";
  EXPECT_TRUE(hasHighRiskSecret(text, held));
  EXPECT_FALSE(hasHighRiskSecret(text));
  std::string redacted = redactText(text, {}, held);
  EXPECT_EQ(redacted, "ctl=[REDACTED ZORV SECRET]; x-[REDACTED ZORV SECRET]-y; {} seven-b");
  EXPECT_FALSE(hasHighRiskSecret(redacted, held));
  EXPECT_FALSE(hasHighRiskSecret("nothing here", held));
  EXPECT_FALSE(hasHighRiskSecret(R"({"a":{},"b":1})", held));

  Create c = validCreate();
  c.description = "the daemon said a1b2c3d4e5f6a7b8c9d0 twice";
  EXPECT_EQ(validationError(c), "");
  try {
    validateCreate(c, held);
    ADD_FAILURE() << "held secret accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kSecret);
  }
  c.description = "a tunnel config of {}";
  EXPECT_NO_THROW(validateCreate(c, held));
}

// A held secret split by line breaks, or written in base64 (alone or inside
// a longer encoded text, at any byte offset), is found and redacted too.
TEST(FeedbackHeldSecrets, SplitOrEncoded) {
  const std::string secret = "ctl-9a8b7c6d5e4f3a2b1c0d~?>";  // its base64 holds "+" and "/"
  const HeldSecrets held = {secret};
  const std::string record = R"({"a":"t","s":")" + secret + R"("})";
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"line feed", "ctl-9a8b7c6d5\ne4f3a2b1c0d~?>"},
      {"CR LF and indentation, twice", "ctl-9a8b7 \r\n  c6d5e4f3a2b1\n\tc0d~?>"},
      {"escaped break in a JSON string", R"({"log":"ctl-9a8b7c6d5e\n4f3a2b1c0d~?>"})"},
      {"base64", base64Encode(secret)},
      {"base64 inside a record", base64Encode(record)},
      {"base64 at offset 1", base64Encode("x" + record)},
      {"base64 at offset 2", base64Encode("xy" + record)},
      {"URL-safe base64", base64urlEncode("x" + record)},
      {"base64 wrapped at 20 columns", [&] {
         std::string b = base64Encode(record), out;
         for (std::size_t i = 0; i < b.size(); i += 20) out += b.substr(i, 20) + "\n";
         return out;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "seen: " + c.text + " end";
    EXPECT_TRUE(hasHighRiskSecret(text, held));
    EXPECT_FALSE(hasHighRiskSecret(text));
    std::string redacted = redactText(text, {}, held);
    EXPECT_NE(redacted.find(kHeldSecretReplacement), std::string::npos) << redacted;
    EXPECT_EQ(redacted.rfind("seen: ", 0), 0u) << redacted;
    EXPECT_TRUE(redacted.ends_with(" end")) << redacted;
    EXPECT_FALSE(hasHighRiskSecret(redacted, held)) << redacted;
  }
  // Line breaks between words join nothing that was not there.
  EXPECT_FALSE(hasHighRiskSecret("ctl-9a8b7c6d5e4f3a2b1c0d\n~ not", held));
}

// What redaction leaves behind never counts as high-risk, except URLs it
// cannot parse, which are refused rather than sent.
TEST(FeedbackHighRisk, RedactedTextIsClean) {
  std::string text = kKeyBlock + "\nAuthorization: Bearer abcdefghijklmnopqrstu\nparent_a.ABCDEFGHIJKLMNOPQRSTUV\n" +
                     "eyJabcdefgh.abcdefgh.abcdefgh\nDevice code: ABCD-EFGH\n" +
                     "https://u:p@h.example/p?token=1#f\n";
  EXPECT_TRUE(hasHighRiskSecret(text));
  EXPECT_FALSE(hasHighRiskSecret(redactText(text)));
  EXPECT_TRUE(hasHighRiskSecret(redactText("https://h.example:port/p?token=1")));
}

}  // namespace
}  // namespace zorv::feedback
