// The AWS layer against the local Data API emulator: every service
// operation through the plugin's HTTP client, every credential source that
// ends in signed requests, retries and the retry quota under injected
// faults, and clock-skew correction.
//
// The environment starts PostgreSQL and the emulator (scripts/emulator.sh)
// in a state folder of its own, plus a second emulator with roles, web
// identity tokens and a skewed clock. All traffic stays on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "aws/credentials/cache.h"
#include "aws/defaults/load.h"
#include "aws/protocol/error.h"
#include "aws/services/clients.h"
#include "awssupport/awsauth/config_provider.h"
#include "core/format.h"
#include "core/json.h"
#include "script_emulator.h"
#include "sdk/backend/context_values.h"
#include "sdk/httpclient/provider.h"

// Starts three local emulators once per test run and drives the AWS clients against them over real
// HTTP. The global environment fills `peers` before the first test, and the helpers read endpoints
// and keys from it. A typical test builds a counting HTTP client, turns a private environment map
// into a Config with `Load`, creates service clients from that Config, and compares results and
// the number of requests sent. Faults are set through the emulator's admin endpoint and live in
// that shared process, so a test that sets them has to clear them before it ends.
extern char** environ;

namespace vt::aws {
namespace {

using namespace std::chrono_literals;

using testsupport::Shell;

// Returns an empty string when the file can't be opened. `StartEmulator` relies on this: a ready
// file that doesn't exist yet reads the same as one still empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process and the address it serves. A `pid` of 0 means there is nothing to stop, and the
// guard in `Stop` matters because kill() with pid 0 would signal the test's own process group.
// `Stop` waits for the child to exit so no zombie is left, then resets `pid`, which makes a second
// call do nothing.
struct EmulatorProcess {
  pid_t pid = 0;
  std::string endpoint;
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
};

// Shared by every test: the emulator started by the project script and a
// second one with roles, web identity tokens and a clock one hour ahead.
struct Peers {
  // Runs on the project script and supplies the access keys, the state folder and the generated
  // config from which the other two are derived.
  testsupport::ScriptEmulator emulator;
  // Both are started from edited copies of the first emulator's config, so they accept the same
  // key pair.
  EmulatorProcess roles, skewed;
};
// Null until `PeersEnv::SetUp` runs. `Load`, `EnvKeys` and the fixtures dereference it unchecked,
// so call them from test bodies, not from static initializers.
Peers* peers = nullptr;

EmulatorProcess StartEmulator(const std::string& config_path) {
  EmulatorProcess p;
  std::string ready = config_path + ".ready";
  // The state folder has a fixed path per user, so a ready file from an earlier run may still be
  // there. Left in place, it would end the wait at once and yield the old port.
  std::remove(ready.c_str());
  std::string bin = VT_EMULATOR_BIN;
  // The array borrows its pointers from `bin`, `config_path` and `ready`, which have to stay alive
  // and unchanged until posix_spawn returns. The closing nullptr marks the end of the arguments.
  const char* argv[] = {bin.c_str(),    "--config",    config_path.c_str(),
                        "--ready-file", ready.c_str(), nullptr};
  if (posix_spawn(&p.pid, bin.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0)
    return p;
  // Polls 200 times at 50 ms, so it gives up after about 10 seconds.
  for (int i = 0; i < 200 && ReadFile(ready).empty(); ++i) std::this_thread::sleep_for(50ms);
  std::string port = ReadFile(ready);
  while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  p.endpoint = "http://127.0.0.1:" + port;
  return p;
}

// Owns the emulators for the whole run. A fatal failure in `SetUp` makes GoogleTest skip the tests
// but still call `TearDown`, which works because `peers` is allocated before the first assertion
// and a process that never started has pid 0.
class PeersEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    peers = new Peers;
    // The user id in the path keeps runs by different users on one machine out of each other's
    // folder.
    peers->emulator.Start("/var/tmp/vt-aws-test-" + std::to_string(getuid()), 1000);
    ASSERT_FALSE(peers->emulator.endpoint.empty())
        << "emulator did not start: " << peers->emulator.env;

    // The second emulator: the generated config plus roles, tokens and a
    // skewed clock.
    auto doc = JsonDocument::Parse(ReadFile(peers->emulator.state + "/emulator.json"));
    ASSERT_TRUE(doc.ok());
    std::string base = doc->root().ToJson();
    // Dropping the final brace lets further members be appended as text: {"a":1} becomes {"a":1
    // and then {"a":1,"roles":[...]}. Each suffix below therefore starts with a comma and ends
    // with the closing brace. The generated object must have at least one member, or the leading
    // comma would be invalid JSON.
    base.pop_back();  // reopen the object
    // The credential tests depend on these values: `reader` expects the external ID "ext-1",
    // `chained` is assumed from `reader`, and "good-web-token" is the one web identity token
    // listed.
    std::string roles_cfg =
        base + R"(,"roles":[{"arn":"arn:aws:iam::123456789012:role/reader","externalId":"ext-1"},)"
               R"({"arn":"arn:aws:iam::123456789012:role/chained","externalId":""}],)"
               R"("webIdentityTokens":["good-web-token"]})";
    // 3600 seconds put this emulator's clock one hour ahead, which is what the clock-skew test
    // needs for its first signature to be refused.
    std::string skew_cfg = base + R"(,"limits":{"workers":2,"clockOffsetSeconds":3600}})";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before `StartEmulator` hands its path to the child.
    std::ofstream(peers->emulator.state + "/roles.json") << roles_cfg;
    std::ofstream(peers->emulator.state + "/skewed.json") << skew_cfg;
    peers->roles = StartEmulator(peers->emulator.state + "/roles.json");
    peers->skewed = StartEmulator(peers->emulator.state + "/skewed.json");
    ASSERT_NE(peers->roles.endpoint, "http://127.0.0.1:");
    ASSERT_NE(peers->skewed.endpoint, "http://127.0.0.1:");
  }
  // Stops the two derived emulators before the one whose config they were built from.
  void TearDown() override {
    peers->roles.Stop();
    peers->skewed.Stop();
    peers->emulator.Stop();
    delete peers;
  }
};
// Registration happens during static initialization, before the tests are run. GoogleTest takes
// ownership of the object, so nothing here may delete it; the constant exists to give the call a
// place to run.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PeersEnv);

// Counts the requests that reach the network.
class CountingClient : public httpclient::Client {
 public:
  // Wraps the real client below the retry logic, so each attempt of a retried operation adds one
  // to `count`. The tests use this to tell a first-try success (1) from one that took two retries
  // (3).
  explicit CountingClient(std::shared_ptr<httpclient::Client> inner) : inner_(std::move(inner)) {}
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) override {
    ++count;
    // Has to be read before the next statement moves the request into the inner client.
    last_user_agent = std::string(req.HeaderValue("User-Agent"));
    return inner_->Do(ctx, std::move(req));
  }
  // Tests reset this to 0 right before the call they measure, so earlier traffic on the same
  // client doesn't add to the result.
  std::atomic<int> count{0};
  std::string last_user_agent;

 private:
  std::shared_ptr<httpclient::Client> inner_;
};

// Gives each caller a client of its own, so counts from one test never show up in another.
std::shared_ptr<CountingClient> NewHTTP() {
  auto c = httpclient::NewProvider()->New();
  EXPECT_TRUE(c.ok());
  return std::make_shared<CountingClient>(*c);
}

// Takes a JSON array of fault rules, or an empty string to remove them all. The ASSERT returns
// from this helper, not from the calling test, which carries on with a recorded failure.
void SetFaults(const std::string& endpoint, const std::string& rules) {
  httplib::Client c(endpoint);
  if (rules.empty()) {
    c.Delete("/__admin/faults");
  } else {
    auto r = c.Put("/__admin/faults", rules, "application/json");
    ASSERT_TRUE(r && r->status == 200) << rules;
  }
}

// A Config through LoadDefaultConfig with an isolated environment.
Config Load(std::map<std::string, std::string> env, std::shared_ptr<httpclient::Client> http,
            std::string endpoint = "", std::vector<LoadOption> extra = {}) {
  // A home folder that doesn't exist keeps the developer's own ~/.aws files from changing the
  // outcome.
  if (!env.count("HOME")) env["HOME"] = "/nonexistent";
  // Instance metadata stays off unless a test sets the variable itself, as the metadata test does
  // with "false". Otherwise a test with missing credentials could go looking for them on the
  // network.
  env["AWS_EC2_METADATA_DISABLED"] =
      env.count("AWS_EC2_METADATA_DISABLED") ? env["AWS_EC2_METADATA_DISABLED"] : "true";
  // The lambda captures the parameters by reference, so it may run only while `Load` is still
  // active.
  std::vector<LoadOption> opts = {[&](LoadOptions& o) -> Error {
    o.Env = Environment::FromMap(env);
    o.HTTPClient = http;
    o.Region = "us-east-1";
    // An empty `endpoint` selects the first emulator; tests for roles or clock skew pass their
    // own.
    o.BaseEndpoint = endpoint.empty() ? peers->emulator.endpoint : endpoint;
    return nullptr;
  }};
  for (auto& e : extra) opts.push_back(e);
  auto cfg = LoadDefaultConfig(Context::Background(), opts);
  // Non-fatal because ASSERT macros can't be used in a function that returns a value. A failed
  // load is recorded and the caller gets a default Config.
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : Config{};
}

std::map<std::string, std::string> EnvKeys() {
  return {{"AWS_ACCESS_KEY_ID", peers->emulator.access_key},
          {"AWS_SECRET_ACCESS_KEY", peers->emulator.secret_key}};
}

// Filled by position, so the order must follow the fields of `Target`; the second and last are
// left unset. "vantrel-demo" is also the identifier that `EveryOperation` expects from
// DescribeClusters.
redshiftdata::Target Cluster() {
  return {std::string("vantrel-demo"), std::nullopt, std::string("dev"), std::string("awsuser"),
          std::nullopt};
}

// Polls until the statement reaches a final status, up to 200 times with 20 ms between polls, so
// about 4 seconds plus the calls. Every outcome comes back as text, for example "FINISHED" or
// "FAILED: <message>", so a failed comparison prints the reason.
std::string WaitFinished(redshiftdata::Client& c, const std::string& id) {
  for (int i = 0; i < 200; ++i) {
    auto d = c.DescribeStatement(Context::Background(), id);
    if (!d.ok()) return "error: " + d.error().Message();
    if (d->Status == "FINISHED" || d->Status == "FAILED" || d->Status == "ABORTED") {
      return d->Status + (d->Error ? ": " + *d->Error : "");
    }
    std::this_thread::sleep_for(20ms);
  }
  return "timeout";
}

// Walks through the services in one sequence, because later steps reuse earlier results: the
// finished statement's id serves both the result fetch and the cancel attempt, and the listed ARN
// serves the secret lookup.
TEST(AwsEmulatorTest, EveryOperation) {
  auto http = NewHTTP();
  Config cfg = Load(EnvKeys(), http);
  Context ctx = Context::Background();
  auto data = NewRedshiftDataClient(cfg);

  auto ex = data->ExecuteStatement(
      ctx, {"SELECT host, value FROM metrics ORDER BY time, host LIMIT 3", Cluster(), true, ""});
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  // Has to come before fetching the result, and it also sets up the cancel check further down,
  // which needs a statement that is already finished.
  EXPECT_EQ(WaitFinished(*data, ex->Id), "FINISHED");
  auto page = data->GetStatementResult(ctx, {ex->Id, ""});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_NE(page->body.find("\"Records\""), std::string::npos);
  // The body must still have its spare capacity behind the text when it reaches the caller.
  // Copying the string somewhere on the way could lose it.
  EXPECT_GE(page->body.capacity(), page->body.size() + httpclient::kReadAllPadding);
  auto parsed = JsonDocument::Parse(page->body);
  ASSERT_TRUE(parsed.ok());
  // Matches the LIMIT 3 of the statement.
  EXPECT_EQ(parsed->root()["Records"].Size(), 3u);

  // Waits on the server: the answer carries the status at its end.
  auto waited = data->ExecuteStatement(ctx, {"SELECT 1", Cluster(), false, "", 5});
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  EXPECT_EQ(waited->Status, std::optional<std::string>("FINISHED"));
  EXPECT_EQ(waited->HasResultSet, std::optional<bool>(true));
  auto described =
      data->DescribeStatement(ctx, redshiftdata::DescribeStatementInput{waited->Id, 5});
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->Status, "FINISHED");

  auto dbs = data->ListDatabases(ctx, {Cluster(), ""});
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  EXPECT_NE(std::find(dbs->Names.begin(), dbs->Names.end(), "dev"), dbs->Names.end());
  auto schemas = data->ListSchemas(ctx, {Cluster(), ""});
  ASSERT_TRUE(schemas.ok());
  EXPECT_NE(std::find(schemas->Names.begin(), schemas->Names.end(), "public"),
            schemas->Names.end());
  auto tables = data->ListTables(ctx, {Cluster(), std::string("public"), ""});
  ASSERT_TRUE(tables.ok());
  // The names are optionals, so they are compared with an optional: a table without a name is
  // simply unequal and nothing empty is dereferenced.
  bool has_metrics = false;
  for (auto& t : tables->Tables)
    has_metrics = has_metrics || t.name == std::optional<std::string>("metrics");
  EXPECT_TRUE(has_metrics);
  auto cols =
      data->DescribeTable(ctx, {Cluster(), std::string("public"), std::string("metrics"), ""});
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->ColumnList.size(), 4u);
  EXPECT_EQ(cols->ColumnList[0].name, std::optional<std::string>("time"));

  Error cancel = data->CancelStatement(ctx, ex->Id);
  // An `Error` is true when it holds a failure, so this asserts that the cancel was refused.
  ASSERT_TRUE(cancel);
  EXPECT_NE(cancel.Message().find("Could not cancel a query that is already in FINISHED state"),
            std::string::npos);

  auto missing = data->DescribeStatement(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing.ok());
  // The pointer is null when the error isn't a service answer, hence the check before its fields
  // are read. The fields show that code, status and request id all survive the parsing, and that
  // an unknown id isn't marked as worth retrying.
  const APIError* api = AsAPIError(missing.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code(), "ResourceNotFoundException");
  EXPECT_EQ(api->status(), 400);
  EXPECT_FALSE(api->request_id().empty());
  EXPECT_FALSE(api->retryable());

  auto secrets = NewSecretsManagerClient(cfg);
  auto list = secrets->ListSecrets(ctx, {{{"tag-key", {"RedshiftQueryOwner"}}}, ""});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->SecretList.size(), 1u);
  EXPECT_EQ(list->SecretList[0].Name, std::optional<std::string>("vantrel-demo-redshift"));
  // Guards the dereference of the optional ARN in the next call.
  ASSERT_TRUE(list->SecretList[0].ARN);
  auto value = secrets->GetSecretValue(ctx, *list->SecretList[0].ARN);
  ASSERT_TRUE(value.ok());
  EXPECT_NE(value->SecretString->find("awsuser"), std::string::npos);

  auto clusters = NewRedshiftClient(cfg)->DescribeClusters(ctx);
  ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
  ASSERT_FALSE(clusters->Clusters.empty());
  EXPECT_EQ(clusters->Clusters[0].ClusterIdentifier, std::optional<std::string>("vantrel-demo"));
  ASSERT_TRUE(clusters->Clusters[0].Endpoint && clusters->Clusters[0].Endpoint->Port);
  auto wgs = NewRedshiftServerlessClient(cfg)->ListWorkgroups(ctx);
  ASSERT_TRUE(wgs.ok()) << wgs.error().Message();
  ASSERT_EQ(wgs->workgroups.size(), 1u);
  EXPECT_EQ(wgs->workgroups[0].workgroupName, std::optional<std::string>("vantrel-serverless"));
  // Holds the header of the latest request, here the one from ListWorkgroups.
  EXPECT_NE(http->last_user_agent.find("aws-sdk-vantrel-cpp/"), std::string::npos);
}

// Every credential source that ends in signed requests.
class CredentialSourcesTest : public ::testing::Test {
 protected:
  // Gives each test its own home folder, so files written by one test can't supply credentials to
  // another.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-aws-creds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    mkdir((home_ + "/.aws").c_str(), 0700);
  }
  void TearDown() override { Shell("rm -rf " + home_); }
  // `rel` is relative to the test's home folder. An existing file is replaced, and it is closed on
  // return, so the next `Call` sees the full text.
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(home_ + "/" + rel) << text;
  }

  // Resolves `env` against the roles emulator and makes one signed call;
  // returns the access key that signed it.
  std::string Call(std::map<std::string, std::string> env) {
    // Replaces any HOME the caller passed, so lookups of shared files end up in the folder `Write`
    // fills.
    env["HOME"] = home_;
    auto http = NewHTTP();
    Config cfg = Load(env, http, peers->roles.endpoint);
    // Resolving the credentials first separates a broken source from a rejected signature. Either
    // failure comes back as text starting with "error: ", which the tests search for the expected
    // cause.
    auto creds = cfg.Credentials->Retrieve(Context::Background());
    if (!creds.ok()) return "error: " + creds.error().Message();
    auto dbs = NewRedshiftDataClient(cfg)->ListDatabases(Context::Background(), {Cluster(), ""});
    if (!dbs.ok()) return "error: " + dbs.error().Message();
    return creds->keys.access_key_id;
  }
  std::string home_;
};

TEST_F(CredentialSourcesTest, EnvFilesRoleChainsAndProcess) {
  // Runs before any file is written, so the environment keys are the only source.
  EXPECT_EQ(Call(EnvKeys()), peers->emulator.access_key);

  // Both profiles hold the same key pair, one with spaces around the equals sign and one without,
  // so both spellings get parsed.
  Write(".aws/credentials",
        Sprintf("[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                "[base]\naws_access_key_id=%s\naws_secret_access_key=%s\n",
                peers->emulator.access_key, peers->emulator.secret_key, peers->emulator.access_key,
                peers->emulator.secret_key));
  // `chained` leads to `reader`, which leads to the static keys of `base`, so it takes two role
  // assumptions. `wrongext` names the same role as `reader` but sends "nope" where "ext-1" is
  // expected. `proc` prints its keys as JSON from a shell command.
  Write(
      ".aws/config",
      "[profile reader]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = base\n"
      "external_id = ext-1\nrole_session_name = vt-test\nduration_seconds = 900\n"
      "[profile chained]\nrole_arn = arn:aws:iam::123456789012:role/chained\nsource_profile = "
      "reader\n"
      "[profile wrongext]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = "
      "base\n"
      "external_id = nope\n"
      "[profile proc]\ncredential_process = printf '{\"Version\":1,\"AccessKeyId\":\"" +
          peers->emulator.access_key + "\",\"SecretAccessKey\":\"" + peers->emulator.secret_key +
          "\"}'\n");
  EXPECT_EQ(Call({}), peers->emulator.access_key);  // [default] of the credentials file
  std::string assumed = Call({{"AWS_PROFILE", "reader"}});
  // Temporary AWS access keys start with "ASIA", so the prefix shows that the call was signed with
  // the assumed role and not with the source keys.
  EXPECT_TRUE(assumed.rfind("ASIA", 0) == 0) << assumed;
  std::string chained = Call({{"AWS_PROFILE", "chained"}});
  EXPECT_TRUE(chained.rfind("ASIA", 0) == 0) << chained;
  std::string denied = Call({{"AWS_PROFILE", "wrongext"}});
  EXPECT_NE(denied.find("AccessDenied"), std::string::npos) << denied;
  EXPECT_EQ(Call({{"AWS_PROFILE", "proc"}}), peers->emulator.access_key);
}

TEST_F(CredentialSourcesTest, WebIdentity) {
  // The token configured in the emulator has no newline, so the one ending this file must not
  // count as part of the token.
  Write("token", "good-web-token\n");
  std::string k = Call({{"AWS_WEB_IDENTITY_TOKEN_FILE", home_ + "/token"},
                        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/reader"},
                        {"AWS_ENDPOINT_URL_STS", peers->roles.endpoint}});
  EXPECT_TRUE(k.rfind("ASIA", 0) == 0) << k;
  Write("token", "bad-web-token\n");
  // Leaves out AWS_ENDPOINT_URL_STS, unlike the call above, so the base endpoint set by `Load` is
  // what points at the roles emulator.
  std::string bad = Call({{"AWS_WEB_IDENTITY_TOKEN_FILE", home_ + "/token"},
                          {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/reader"}});
  EXPECT_NE(bad.find("InvalidIdentityToken"), std::string::npos) << bad;
  EXPECT_EQ(bad.find("bad-web-token"), std::string::npos) << "the token leaked into an error";
}

// A local stand-in for the container and instance metadata endpoints.
class MetadataServer {
 public:
  // Registers the routes, binds, then starts the listener and waits until it runs, so `url()` can
  // be used as soon as the constructor returns.
  MetadataServer() {
    // First step of the instance metadata exchange: a PUT that must carry a lifetime header
    // returns a session token. The two GET routes below answer 401 without that token.
    server_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        res.status = 400;
        return;
      }
      res.set_content("imds-session-token", "text/plain");
    });
    // Returns the role name, which the client appends to this same path to fetch the keys.
    server_.Get("/latest/meta-data/iam/security-credentials/",
                [](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session-token") {
                    res.status = 401;
                    return;
                  }
                  res.set_content("vt-role", "text/plain");
                });
    server_.Get("/latest/meta-data/iam/security-credentials/vt-role",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session-token") {
                    res.status = 401;
                    return;
                  }
                  res.set_content(Keys("Token"), "application/json");
                });
    // The container route compares the Authorization header exactly, so stray whitespace from a
    // token file would give a 401.
    server_.Get("/creds", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "container-auth") {
        res.status = 401;
        return;
      }
      res.set_content(Keys("Token"), "application/json");
    });
    server_.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("{}", "application/json");
    });
    // Binding before the thread starts means the port is already stored when the listener begins,
    // and no lock is needed to read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  // Stopping makes the listen call return so the thread can be joined. Destroying a thread that is
  // still joinable would terminate the process.
  ~MetadataServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Builds the credentials answer from the emulator's real key pair, so the signed call that
  // follows is accepted. The expiry in 2099 keeps the keys from counting as expired.
  std::string Keys(const char* token_key) {
    return Sprintf(
        R"({"Code":"Success","AccessKeyId":"%s","SecretAccessKey":"%s","%s":"","Expiration":"2099-01-01T00:00:00Z"})",
        peers->emulator.access_key, peers->emulator.secret_key, token_key);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CredentialSourcesTest, ContainerAndInstanceMetadata) {
  MetadataServer md;
  // The trailing newline has to be stripped by the client, since the server accepts exactly
  // "container-auth".
  Write("auth", "container-auth\n");
  EXPECT_EQ(Call({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", md.url() + "/creds"},
                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home_ + "/auth"}}),
            peers->emulator.access_key);
  std::string denied = Call({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", md.url() + "/creds"},
                             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong-auth"}});
  EXPECT_NE(denied.find("HTTP status 401"), std::string::npos) << denied;
  // The rejected token must not appear in the error text.
  EXPECT_EQ(denied.find("wrong-auth"), std::string::npos);
  // "false" overrides the default from `Load`. Success here needs all three requests: session
  // token, role name, then keys.
  EXPECT_EQ(Call({{"AWS_EC2_METADATA_DISABLED", "false"},
                  {"AWS_EC2_METADATA_SERVICE_ENDPOINT", md.url()}}),
            peers->emulator.access_key);
  // A metadata service that hangs: the short per-request timeout answers.
  auto start = std::chrono::steady_clock::now();
  std::string hang = Call({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", md.url() + "/hang"}});
  // The route answers after 3 seconds, so finishing within 2.9 seconds proves the client gave up
  // by itself and did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_NE(hang.find("container credentials"), std::string::npos) << hang;
}

TEST(AwsRetryTest, ThrottlingServerErrorsAndQuota) {
  auto http = NewHTTP();
  Config cfg = Load(EnvKeys(), http);
  auto data = NewRedshiftDataClient(cfg);
  Context ctx = Context::Background();

  SetFaults(peers->emulator.endpoint,
            R"([{"kind":"throttle","operation":"ListSchemas","count":2}])");
  http->count = 0;
  auto ok = data->ListSchemas(ctx, {Cluster(), ""});
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  // Two throttled attempts plus the one that succeeds.
  EXPECT_EQ(http->count.load(), 3);

  SetFaults(peers->emulator.endpoint,
            R"([{"kind":"server_error","operation":"ListSchemas","count":-1}])");
  http->count = 0;
  auto fail = data->ListSchemas(ctx, {Cluster(), ""});
  ASSERT_FALSE(fail.ok());
  // The rule with count -1 keeps failing, so the total shows where the client stops: three
  // attempts, which is two retries.
  EXPECT_EQ(http->count.load(), 3);
  EXPECT_NE(fail.error().Message().find("InternalServerException"), std::string::npos);

  // A small quota: one failing call drains it; the next fails at once.
  RetryOptions small;
  // The two retries of the first failing call use up this capacity, which leaves too little for
  // the second call to retry at all.
  small.quota_capacity = 10;
  // Copying the Config keeps the same HTTP client, so `http->count` also sees the requests of the
  // limited client.
  Config limited = cfg;
  limited.Retry = small;
  auto quota_client = NewRedshiftDataClient(limited);
  http->count = 0;
  EXPECT_FALSE(quota_client->ListSchemas(ctx, {Cluster(), ""}).ok());
  EXPECT_EQ(http->count.load(), 3);
  EXPECT_FALSE(quota_client->ListSchemas(ctx, {Cluster(), ""}).ok());
  // The counter wasn't reset in between: 3 requests from the first call plus a single one from the
  // second.
  EXPECT_EQ(http->count.load(), 4);
  // The rule set above doesn't run out, so leaving it would break later ListSchemas calls on this
  // emulator.
  SetFaults(peers->emulator.endpoint, "");
}

TEST(AwsRetryTest, DroppedExecuteStatementRunsOnce) {
  auto http = NewHTTP();
  Config cfg = Load(EnvKeys(), http);
  auto data = NewRedshiftDataClient(cfg);
  Context ctx = Context::Background();
  // Process id and time make the name unique, so a table left by an interrupted run can't cause a
  // false "already exists".
  std::string table = "vt_once_" + std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
  SetFaults(peers->emulator.endpoint,
            R"([{"kind":"drop","operation":"ExecuteStatement","count":1}])");
  http->count = 0;
  auto ex =
      data->ExecuteStatement(ctx, {"CREATE TABLE " + table + " (x int)", Cluster(), false, ""});
  // Cleared before the assertion, so an early return can't leave a fault behind for other tests.
  SetFaults(peers->emulator.endpoint, "");
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  // The dropped request and one repeat.
  EXPECT_EQ(http->count.load(), 2);
  // A second run of the statement would fail with "already exists".
  EXPECT_EQ(WaitFinished(*data, ex->Id), "FINISHED");
  // Removes the table again, since the database is shared by the whole run.
  auto drop = data->ExecuteStatement(ctx, {"DROP TABLE " + table, Cluster(), false, ""});
  ASSERT_TRUE(drop.ok());
  EXPECT_EQ(WaitFinished(*data, drop->Id), "FINISHED");
}

TEST(AwsRetryTest, DeadlineEndsTheWait) {
  auto http = NewHTTP();
  Config cfg = Load(EnvKeys(), http);
  auto data = NewRedshiftDataClient(cfg);
  SetFaults(peers->emulator.endpoint,
            R"([{"kind":"latency","operation":"ListDatabases","latencyMs":3000,"count":1}])");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = data->ListDatabases(ctx, {Cluster(), ""});
  cancel();
  EXPECT_FALSE(r.ok());
  // The bound lies between the 300 ms deadline and the 3 second delay, so meeting it shows that
  // the deadline ended the call and not the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto ex = data->ExecuteStatement(Context::Background(), {"SELECT 1", Cluster(), false, ""});
  ASSERT_TRUE(ex.ok());
  // The fault applies once, so a retry would have succeeded. The failure expected below therefore
  // also shows that a malformed answer isn't retried.
  SetFaults(peers->emulator.endpoint,
            R"([{"kind":"malformed","operation":"DescribeStatement","count":1}])");
  auto bad = data->DescribeStatement(Context::Background(), ex->Id);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("malformed answer"), std::string::npos)
      << bad.error().Message();
  SetFaults(peers->emulator.endpoint, "");
  std::this_thread::sleep_for(3s);  // let the delayed answer drain
}

TEST(AwsClockSkewTest, CorrectedOnceFromDateHeader) {
  auto http = NewHTTP();
  // Requests signed with the local time look one hour old to this emulator.
  Config cfg = Load(EnvKeys(), http, peers->skewed.endpoint);
  auto data = NewRedshiftDataClient(cfg);
  http->count = 0;
  auto r = data->ListDatabases(Context::Background(), {Cluster(), ""});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(http->count.load(), 2);  // rejected once, then signed with the server's time
  http->count = 0;
  // Has to use the same client as before; the count was reset, so 1 means the first attempt was
  // already accepted.
  ASSERT_TRUE(data->ListDatabases(Context::Background(), {Cluster(), ""}).ok());
  EXPECT_EQ(http->count.load(), 1);  // the correction is kept
}

// The configuration builder end to end: static keys, then a role assumed
// with the host's external ID, and the shared profile fallback of the
// host-provided role.
TEST(AwsConfigBuilderTest, KeysAssumeRoleAndSharedProfile) {
  // Carries the host's settings: which auth types are allowed and the external ID. The last part
  // of the test depends on that ID.
  Context ctx = backend::WithVantrelConfig(
      Context::Background(),
      backend::VantrelCfg({{"AWS_AUTH_AllowedAuthProviders", "keys,vantrel_assume_role"},
                           {"AWS_AUTH_EXTERNAL_ID", "ext-1"}}));
  awsauth::Settings s;
  s.LegacyAuthType = awsds::AuthType::kKeys;
  s.AccessKey = peers->emulator.access_key;
  s.SecretKey = peers->emulator.secret_key;
  s.Region = "us-east-1";
  s.Endpoint = peers->roles.endpoint;
  // The data source's endpoint (it names no service) serves every client
  // but STS, which is given its stand-in the way operators point it.
  setenv("AWS_ENDPOINT_URL_STS", peers->roles.endpoint.c_str(), 1);
  // The variable is process-wide, so a destructor removes it even when an ASSERT returns early.
  struct Unset {
    ~Unset() { unsetenv("AWS_ENDPOINT_URL_STS"); }
  } unset;
  s.UserAgent = "Redshift";
  auto provider = awsauth::NewConfigProvider();
  auto cfg = provider->GetConfig(ctx, s);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(NewRedshiftDataClient(*cfg)->ListDatabases(ctx, {Cluster(), ""}).ok());

  // The static keys stay set and become the source identity for assuming the role.
  s.AssumeRoleARN = "arn:aws:iam::123456789012:role/reader";
  s.ExternalID = "ext-1";
  cfg = provider->GetConfig(ctx, s);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto creds = cfg->Credentials->Retrieve(ctx);
  ASSERT_TRUE(creds.ok()) << creds.error().Message();
  // rfind with position 0 can match only at the start, so 0 means the key has the prefix and npos
  // means it doesn't.
  EXPECT_EQ(creds->keys.access_key_id.rfind("ASIA", 0), 0u);
  EXPECT_TRUE(NewRedshiftDataClient(*cfg)->ListDatabases(ctx, {Cluster(), ""}).ok());

  // Host-provided role without mounted keys: the "assume_role_credentials"
  // profile of the given credentials file is the source identity, and the
  // host's external ID is sent.
  char tmpl[] = "/tmp/vt-aws-builder-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/credentials";
  std::ofstream(file) << "[assume_role_credentials]\naws_access_key_id = "
                      << peers->emulator.access_key
                      << "\naws_secret_access_key = " << peers->emulator.secret_key << "\n";
  // The copy keeps region, endpoint and role ARN. The lines below clear the keys and the external
  // ID, so the keys have to come from `file` and the ID from `ctx`.
  awsauth::Settings v = s;
  v.LegacyAuthType = awsds::AuthType::kVantrelAssumeRole;
  v.AccessKey = v.SecretKey = "";
  v.ExternalID = "";
  v.CredentialsPath = file;
  auto vcfg = provider->GetConfig(ctx, v);
  ASSERT_TRUE(vcfg.ok()) << vcfg.error().Message();
  auto vcreds = vcfg->Credentials->Retrieve(ctx);
  ASSERT_TRUE(vcreds.ok()) << vcreds.error().Message();
  EXPECT_EQ(vcreds->keys.access_key_id.rfind("ASIA", 0), 0u);
  Shell(std::string("rm -rf ") + tmpl);
}

}  // namespace
}  // namespace vt::aws
