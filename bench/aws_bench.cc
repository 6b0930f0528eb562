// Request signing and cached credential look-ups of the AWS layer.
//
//   BM_SignDataAPIRequest      SigV4 of a typical ExecuteStatement request
//   BM_Sha256OfBody            baseline: one SHA-256 of the same body
//   BM_CachedCredentials/N     CredentialsCache::Retrieve from N threads
//   BM_CopyCredentials/N       baseline: copying the same keys, N threads
//
// A flat BM_CachedCredentials time per call from 1 to 32 threads (tracking
// the copy baseline) means readers share no lock and no written cache line.
#include <benchmark/benchmark.h>

#include "aws/credentials/cache.h"
#include "aws/sigv4/sigv4.h"
#include "core/crypto.h"

namespace vt::aws {
namespace {

const std::string kBody =
    R"({"ClientToken":"5f0c2d1e-8a4b-4c3d-9e2f-1a2b3c4d5e6f","ClusterIdentifier":"vantrel-demo",)"
    R"("Database":"dev","DbUser":"awsuser","Sql":"SELECT time, host, value FROM metrics WHERE time )"
    R"(BETWEEN '2024-01-01T00:00:00Z' AND '2024-01-01T06:00:00Z' ORDER BY time","WithEvent":false})";

HttpRequest DataAPIRequest() {
  HttpRequest r;
  r.method = "POST";
  r.path = "/";
  r.headers = {{"Host", "redshift-data.us-east-1.amazonaws.com"},
               {"Content-Type", "application/x-amz-json-1.1"},
               {"Amz-Sdk-Invocation-Id", "0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9"},
               {"Amz-Sdk-Request", "attempt=1; max=3"},
               {"X-Amz-Target", "RedshiftData.ExecuteStatement"}};
  r.body = kBody;
  return r;
}

void BM_SignDataAPIRequest(benchmark::State& state) {
  const HttpRequest base = DataAPIRequest();
  const Credentials creds{"ASIAEXAMPLEKEY000001", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                          std::string(400, 'T')};
  for (auto _ : state) {
    HttpRequest r = base;
    Error err = Sign(r, creds, "us-east-1", "redshift-data", 1700000000);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SignDataAPIRequest);

void BM_Sha256OfBody(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sha256Hex(kBody));
}
BENCHMARK(BM_Sha256OfBody);

CredentialsCache* SharedCache() {
  static CredentialsCache* cache = [] {
    auto* c = new CredentialsCache(NewStaticCredentialsProvider(
        "ASIAEXAMPLEKEY000001", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::string(400, 'T')));
    (void)c->Retrieve(Context::Background());
    return c;
  }();
  return cache;
}

void BM_CachedCredentials(benchmark::State& state) {
  CredentialsCache* cache = SharedCache();
  Context ctx;
  for (auto _ : state) {
    auto v = cache->Retrieve(ctx);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CachedCredentials)->ThreadRange(1, 32)->UseRealTime();

void BM_CopyCredentials(benchmark::State& state) {
  static const CredentialValue value{
      {"ASIAEXAMPLEKEY000001", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::string(400, 'T')},
      "StaticCredentials",
      std::nullopt};
  for (auto _ : state) {
    Result<CredentialValue> v = value;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CopyCredentials)->ThreadRange(1, 32)->UseRealTime();

}  // namespace
}  // namespace vt::aws
