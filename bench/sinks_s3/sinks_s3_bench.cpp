// 256 MiB through the S3 sink (multipart upload of 5 MiB parts, 5 at a time;
// ranged download of 5 MiB parts, 5 at a time, written at their offsets)
// against the yardstick of one plain libcurl PUT and one GET of the same file
// to the same server, in the same run.
//
// Needs MERROW_TEST_S3_ENDPOINT (scripts/test-servers.sh starts the moto
// server and sets it):
//   bash -c 'source scripts/test-servers.sh; trap stop_test_servers EXIT;
//            start_test_servers; build/bench/sinks_s3/sinks_s3_bench'
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../common/latencies.h"
#include "../common/main.h"
#include "../common/raft_bench.h"
#include "sinks/s3_sink.h"

namespace {

using namespace merrow;

constexpr size_t kSize = 256u * 1024 * 1024;

struct Setup {
  std::string endpoint, bucket = "merrow-bench", dir, file;
  std::shared_ptr<sinks::s3::Client> client;
  std::string error;

  Setup() {
    const char* ep = std::getenv("MERROW_TEST_S3_ENDPOINT");
    if (ep == nullptr || *ep == '\0') {
      error = "MERROW_TEST_S3_ENDPOINT is not set";
      return;
    }
    endpoint = ep;
    // 512 MiB of scratch files: below TMPDIR unless MERROW_BENCH_DIR says otherwise.
    const char* tmp = std::getenv("TMPDIR");
    dir = bench::BenchDir(std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/merrow-bench-sinks-s3", "data");
    file = dir + "/payload";
    {
      std::string chunk(1 << 20, '\0');
      std::mt19937 rng(7);
      FILE* f = std::fopen(file.c_str(), "wb");
      for (size_t i = 0; i < kSize / chunk.size(); ++i) {
        for (auto& c : chunk) c = static_cast<char>(rng());
        std::fwrite(chunk.data(), 1, chunk.size(), f);
      }
      std::fclose(f);
    }
    sinks::s3::ClientOptions o{.credentials = {.clock = base::RealClock()}, .http = {.sleeper = base::RealSleeper()}};
    o.region = "us-east-1";
    o.endpoint = endpoint;
    o.credentials.getenv = [](const std::string& k) -> std::optional<std::string> {
      if (k == "AWS_ACCESS_KEY_ID") return "AKBENCH";
      if (k == "AWS_SECRET_ACCESS_KEY") return "SKBENCH";
      return std::nullopt;
    };
    auto c = sinks::s3::Client::New(o);
    if (!c.ok()) {
      error = c.error().Text();
      return;
    }
    client = *c;
    sinks::s3::Client::Call create;
    create.method = "PUT";
    create.bucket = bucket;
    auto r = client->Send(base::Context::Background(), create);
    if (!r.ok()) error = r.error().Text();
  }

  sinks::SinkPtr Sink() const {
    agent_state::backup_parameters::S3BucketConfiguration cfg;
    cfg.Name = "s3://" + bucket + "/bench";
    cfg.EncryptionConfiguration.EncryptionMode = "None";
    sinks::S3SinkBuilder b(base::Logger::NewNop(), sinks::S3SinkParams{"us-east-1", cfg}, base::RealClock(),
                           base::RealSleeper());
    b.WithClient(client);
    auto s = b.Build();
    (void)s->Init();
    return sinks::SinkPtr(s.release(), sinks::SinkDestroyer{});
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

// moto serves objects written without credentials to nobody: the plain
// requests carry an Authorization header that names a key (it checks no
// signatures), so that they cost what an unsigned transfer costs.
curl_slist* AuthHeader() {
  return curl_slist_append(nullptr,
                           "Authorization: AWS4-HMAC-SHA256 Credential=AKBENCH/20260101/us-east-1/s3/aws4_request, "
                           "SignedHeaders=host, Signature=00");
}

size_t ReadFd(char* buf, size_t size, size_t n, void* user) {
  ssize_t r = ::read(*static_cast<int*>(user), buf, size * n);
  return r < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(r);
}

size_t WriteFd(char* buf, size_t size, size_t n, void* user) {
  ssize_t w = ::write(*static_cast<int*>(user), buf, size * n);
  return w < 0 ? 0 : static_cast<size_t>(w);
}

void BM_SinkUpload(benchmark::State& state) {
  auto& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto sink = s.Sink();
  bench::Latencies lat(state);
  for (auto _ : state) {
    lat.Start();
    auto st = sink->CopyFileToRemote(base::Context::Background(), s.file, "s3:/" + s.bucket + "/bench/sink");
    lat.Stop();
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_SinkDownload(benchmark::State& state) {
  auto& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto sink = s.Sink();
  bench::Latencies lat(state);
  for (auto _ : state) {
    lat.Start();
    auto st = sink->CopyToLocal(base::Context::Background(), "s3:/" + s.bucket + "/bench/sink", s.dir + "/down");
    lat.Stop();
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlPut(benchmark::State& state) {
  auto& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  CURL* h = curl_easy_init();
  curl_slist* auth = AuthHeader();
  bench::Latencies lat(state);
  for (auto _ : state) {
    int fd = ::open(s.file.c_str(), O_RDONLY);
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, (s.endpoint + "/" + s.bucket + "/bench/plain").c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, auth);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kSize));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadFd);
    curl_easy_setopt(h, CURLOPT_READDATA, &fd);
    lat.Start();
    CURLcode rc = curl_easy_perform(h);
    lat.Stop();
    ::close(fd);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) return state.SkipWithError("plain PUT failed");
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(auth);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlGet(benchmark::State& state) {
  auto& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  CURL* h = curl_easy_init();
  curl_slist* auth = AuthHeader();
  bench::Latencies lat(state);
  for (auto _ : state) {
    int fd = ::open((s.dir + "/plain-down").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, (s.endpoint + "/" + s.bucket + "/bench/plain").c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, auth);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteFd);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
    lat.Start();
    CURLcode rc = curl_easy_perform(h);
    lat.Stop();
    ::close(fd);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) return state.SkipWithError("plain GET failed");
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(auth);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Uploads before downloads, so that each download has its object.
BENCHMARK(BM_CurlPut)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinkUpload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlGet)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinkDownload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

MERROW_BENCHMARK_MAIN()
