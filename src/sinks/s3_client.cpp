#include "sinks/s3_client.h"

#include <openssl/evp.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/parallel.h"
#include "base/strconv.h"

namespace merrow::sinks::s3 {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxUploadParts = 10000;

base::Result<std::string> Sha256OfBody(const http::Body& body) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(256 * 1024, '\0');
  int64_t off = 0;
  while (off < body.Size()) {
    auto n = body.ReadAt(off, buf.data(), buf.size());
    if (!n.ok()) {
      EVP_MD_CTX_free(md);
      return n.error();
    }
    if (*n == 0) break;
    EVP_DigestUpdate(md, buf.data(), *n);
    off += static_cast<int64_t>(*n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(out, len);
}

// "http://host:port/x" -> ("http://host:port", "host:port")
std::pair<std::string, std::string> SplitEndpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  size_t scheme = endpoint.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = endpoint.find('/', start);
  std::string root = slash == std::string::npos ? endpoint : endpoint.substr(0, slash);
  return {root, root.substr(start)};
}

// Fills `buf` (sized to the part size) from the stream; returns the bytes read.
base::Result<size_t> ReadFull(Reader& r, std::string& buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = r.Read(buf.data() + have, buf.size() - have);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

std::string XmlText(const pugi::xml_document& doc, const char* xpath) {
  auto n = doc.select_node(xpath);
  return n ? n.node().text().get() : "";
}

// Total object size from "bytes 0-99/1234" (or "bytes */0").
std::optional<int64_t> TotalFromContentRange(const std::string& v) {
  size_t slash = v.rfind('/');
  if (slash == std::string::npos || slash + 1 >= v.size() || v[slash + 1] == '*') return std::nullopt;
  try {
    return std::stoll(v.substr(slash + 1));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  options.region = ResolveRegion(options.credentials, options.region);
  if (options.region.empty()) return base::Error("an AWS region is required, but was not found");
  auto http = std::make_shared<http::Client>(options.http);
  auto creds = NewDefaultCredentials(options.credentials, options.region, http);
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(http), std::move(creds)));
}

std::string Client::ObjectUrl(const std::string& bucket, const std::string& key) const {
  std::string enc = http::UriEncode(key, true);
  if (!options_.endpoint.empty()) return SplitEndpoint(options_.endpoint).first + "/" + bucket + "/" + enc;
  if (bucket.find('.') != std::string::npos) {
    return "https://s3." + options_.region + ".amazonaws.com/" + bucket + "/" + enc;
  }
  return "https://" + bucket + ".s3." + options_.region + ".amazonaws.com/" + enc;
}

base::Result<http::Response> Client::Send(const base::ContextPtr& ctx, const Call& call) {
  std::string root, host, path;
  const std::string key_path = call.key.empty() ? "" : "/" + http::UriEncode(call.key, true);
  if (!options_.endpoint.empty()) {
    std::tie(root, host) = SplitEndpoint(options_.endpoint);
    path = "/" + call.bucket + key_path;
  } else if (call.bucket.empty() || call.bucket.find('.') != std::string::npos) {
    host = "s3." + options_.region + ".amazonaws.com";
    root = "https://" + host;
    path = "/" + call.bucket + key_path;
  } else {
    host = call.bucket + ".s3." + options_.region + ".amazonaws.com";
    root = "https://" + host;
    path = key_path.empty() ? "/" : key_path;
  }
  const std::string query = CanonicalQuery(call.query);

  std::string payload_hash = call.payload_hash;
  if (payload_hash.empty()) {
    if (call.body == nullptr) {
      payload_hash = kEmptySha256;
    } else {
      auto h = Sha256OfBody(*call.body);
      if (!h.ok()) return h.error();
      payload_hash = *h;
    }
  }
  auto creds = creds_->Retrieve(ctx);
  if (!creds.ok()) return creds.error();

  http::Request req;
  req.method = call.method;
  req.url = root + path + (query.empty() ? "" : "?" + query);
  req.headers = call.headers;
  SignV4(req.headers, call.method, host, path, call.query, payload_hash, *creds, options_.region, "s3",
         std::chrono::system_clock::now());
  req.body = call.body;
  req.target = call.target;
  req.idempotent = call.idempotent;
  req.timeout = call.timeout;
  return http_->Do(ctx, req);
}

base::Error Client::ReplyError(std::string_view operation, const Call& call, const http::Response& resp) {
  pugi::xml_document doc;
  doc.load_buffer(resp.body.data(), resp.body.size());
  std::string code = XmlText(doc, "/Error/Code");
  std::string message = XmlText(doc, "/Error/Message");
  if (code.empty()) code = resp.Header("x-amz-error-code");
  if (code.empty()) {
    // A reply without a body (HEAD) names the common cases by status.
    code = resp.status == 404 ? (call.key.empty() ? "NoSuchBucket" : "NotFound") : base::Sprintf("%d", resp.status);
  }
  std::string text = base::Sprintf("operation error S3: %s, https response error StatusCode: %d, api error %s: %s",
                                   operation, resp.status, code, message.empty() ? code : message);
  return base::Error::WithKind(text, ServiceError{resp.status, code});
}

// ---- upload ----

base::Result<std::string> Client::PutObject(const base::ContextPtr& ctx, const PutObjectInput& in,
                                            std::string_view data) {
  http::MemoryBody body(data);
  Call call;
  call.method = "PUT";
  call.bucket = in.bucket;
  call.key = in.key;
  call.body = &body;
  if (!in.server_side_encryption.empty()) call.headers.emplace_back("x-amz-server-side-encryption", in.server_side_encryption);
  if (!in.kms_key_id.empty()) call.headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", in.kms_key_id);
  if (in.bucket_key_enabled) {
    call.headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled", *in.bucket_key_enabled ? "true" : "false");
  }
  if (!in.acl.empty()) call.headers.emplace_back("x-amz-acl", in.acl);
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("PutObject", call, *resp);
  return ObjectUrl(in.bucket, in.key);
}

base::Result<std::string> Client::Upload(const base::ContextPtr& ctx, const PutObjectInput& in, Reader& content) {
  std::string first(static_cast<size_t>(options_.part_size), '\0');
  auto n = ReadFull(content, first);
  if (!n.ok()) return n.error();
  first.resize(*n);
  if (*n < static_cast<size_t>(options_.part_size)) return PutObject(ctx, in, first);
  return MultipartUpload(ctx, in, content, std::move(first));
}

base::Result<std::string> Client::MultipartUpload(const base::ContextPtr& ctx, const PutObjectInput& in,
                                                  Reader& content, std::string first) {
  // The second part decides: a stream of exactly one part goes in one request.
  std::string second(static_cast<size_t>(options_.part_size), '\0');
  auto n2 = ReadFull(content, second);
  if (!n2.ok()) return n2.error();
  second.resize(*n2);
  if (*n2 == 0) return PutObject(ctx, in, first);

  Call create;
  create.method = "POST";
  create.bucket = in.bucket;
  create.key = in.key;
  create.query = {{"uploads", ""}};
  create.idempotent = false;
  if (!in.server_side_encryption.empty()) create.headers.emplace_back("x-amz-server-side-encryption", in.server_side_encryption);
  if (!in.kms_key_id.empty()) create.headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", in.kms_key_id);
  if (in.bucket_key_enabled) {
    create.headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled", *in.bucket_key_enabled ? "true" : "false");
  }
  if (!in.acl.empty()) create.headers.emplace_back("x-amz-acl", in.acl);
  auto created = Send(ctx, create);
  if (!created.ok()) return created.error();
  if (!created->Ok()) return ReplyError("CreateMultipartUpload", create, *created);
  pugi::xml_document cdoc;
  cdoc.load_buffer(created->body.data(), created->body.size());
  const std::string upload_id = XmlText(cdoc, "/InitiateMultipartUploadResult/UploadId");
  if (upload_id.empty()) return base::Error("operation error S3: CreateMultipartUpload, the reply has no upload id");

  // Parts are read here and uploaded by `concurrency` workers; at most that
  // many parts wait or travel at once, so memory stays bounded.
  auto part_ctx = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  struct Job {
    int number;
    std::string data;
  };
  base::Mutex mu;
  base::CondVar cv;
  std::deque<Job> queue;
  int in_flight = 0;  // queued or uploading
  bool closed = false;
  std::optional<base::Error> failure;
  std::vector<std::string> etags;

  auto fail = [&](base::Error e) {
    base::MutexLock lock(mu);
    if (!failure) failure = std::move(e);
    part_ctx->Cancel();
  };

  auto worker = [&] {
    for (;;) {
      Job job;
      {
        base::MutexLock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      if (!part_ctx->Done()) {
        http::MemoryBody body(job.data);
        Call call;
        call.method = "PUT";
        call.bucket = in.bucket;
        call.key = in.key;
        call.query = {{"partNumber", std::to_string(job.number)}, {"uploadId", upload_id}};
        call.body = &body;
        auto resp = Send(part_ctx, call);
        if (!resp.ok()) {
          fail(resp.error());
        } else if (!resp->Ok()) {
          fail(ReplyError("UploadPart", call, *resp));
        } else {
          base::MutexLock lock(mu);
          etags[static_cast<size_t>(job.number - 1)] = resp->Header("etag");
        }
      }
      {
        base::MutexLock lock(mu);
        --in_flight;
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, options_.concurrency); ++i) workers.emplace_back(worker);

  int number = 0;
  auto submit = [&](std::string data) -> bool {
    base::MutexLock lock(mu);
    cv.wait(lock, [&] { return in_flight < options_.concurrency || failure.has_value(); });
    if (failure) return false;
    if (number >= kMaxUploadParts) {
      failure = base::Errorf("exceeded total allowed configured MaxUploadParts (%d)", kMaxUploadParts);
      part_ctx->Cancel();
      return false;
    }
    ++number;
    etags.emplace_back();
    ++in_flight;
    queue.push_back(Job{number, std::move(data)});
    cv.notify_all();
    return true;
  };

  bool more = submit(std::move(first)) && submit(std::move(second));
  while (more) {
    std::string buf(static_cast<size_t>(options_.part_size), '\0');
    auto n = ReadFull(content, buf);
    if (!n.ok()) {
      fail(n.error());
      break;
    }
    if (*n == 0) break;
    buf.resize(*n);
    more = submit(std::move(buf));
  }
  {
    base::MutexLock lock(mu);
    closed = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();

  if (!failure && ctx && ctx->Done()) failure = ctx->Err();
  if (!failure) {
    pugi::xml_document doc;
    auto root = doc.append_child("CompleteMultipartUpload");
    root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    for (size_t i = 0; i < etags.size(); ++i) {
      auto p = root.append_child("Part");
      p.append_child("PartNumber").text().set(static_cast<int>(i + 1));
      p.append_child("ETag").text().set(etags[i].c_str());
    }
    std::ostringstream xml;
    doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
    const std::string text = xml.str();
    http::MemoryBody body(text);
    Call call;
    call.method = "POST";
    call.bucket = in.bucket;
    call.key = in.key;
    call.query = {{"uploadId", upload_id}};
    call.headers = {{"Content-Type", "application/xml"}};
    call.body = &body;
    auto resp = Send(ctx, call);
    if (!resp.ok()) {
      failure = resp.error();
    } else {
      pugi::xml_document rdoc;
      rdoc.load_buffer(resp->body.data(), resp->body.size());
      // S3 may answer 200 and report the failure in the body.
      if (!resp->Ok() || rdoc.child("Error")) {
        failure = ReplyError("CompleteMultipartUpload", call, *resp);
      } else {
        std::string location = XmlText(rdoc, "/CompleteMultipartUploadResult/Location");
        return location.empty() ? ObjectUrl(in.bucket, in.key) : location;
      }
    }
  }

  // Abort even when the caller's context has ended, so that no parts are left behind.
  Call abort;
  abort.method = "DELETE";
  abort.bucket = in.bucket;
  abort.key = in.key;
  abort.query = {{"uploadId", upload_id}};
  auto aborted = Send(base::Context::WithTimeout(base::Context::Background(), 60s), abort);
  if (!aborted.ok()) {
    return base::Errorf("%v; and failed to abort the multipart upload %s: %v", *failure, upload_id, aborted.error());
  }
  if (!aborted->Ok() && aborted->status != 404) {
    return base::Errorf("%v; and failed to abort the multipart upload %s: %v", *failure, upload_id,
                        ReplyError("AbortMultipartUpload", abort, *aborted));
  }
  return *failure;
}

// ---- download ----

base::Status Client::Download(const base::ContextPtr& ctx, const std::string& bucket, const std::string& key,
                              const std::function<base::Result<http::Target*>(int64_t size)>& open_target) {
  const int64_t part = options_.part_size;
  Call first;
  first.bucket = bucket;
  first.key = key;
  first.headers = {{"Range", base::Sprintf("bytes=0-%d", part - 1)}};
  auto resp = Send(ctx, first);
  if (!resp.ok()) return resp.error();
  int64_t total = 0;
  if (resp->status == 206) {
    auto t = TotalFromContentRange(resp->Header("content-range"));
    if (!t) return base::Errorf("operation error S3: GetObject, unexpected Content-Range %q", resp->Header("content-range"));
    total = *t;
  } else if (resp->status == 200) {
    total = static_cast<int64_t>(resp->body.size());
  } else if (resp->status == 416) {
    // A range of an empty object cannot be satisfied: the object is empty.
    total = 0;
    resp->body.clear();
  } else {
    return ReplyError("GetObject", first, *resp);
  }
  auto target = open_target(total);
  if (!target.ok()) return target.error();
  if (!resp->body.empty()) MERROW_RETURN_IF_ERROR((*target)->WriteAt(0, resp->body.data(), resp->body.size()));
  if (total <= part || resp->status == 200) return base::Ok();

  const int64_t parts = (total + part - 1) / part;
  // The first part is in; the others follow, `concurrency` at a time.
  return base::ParallelFor(ctx, 1, parts, options_.concurrency, [&](const base::ContextPtr& c, int64_t i) -> base::Status {
    const int64_t start = i * part;
    const int64_t end = std::min(total, start + part) - 1;
    http::ShiftedTarget shifted(*target, start);
    Call call;
    call.bucket = bucket;
    call.key = key;
    call.headers = {{"Range", base::Sprintf("bytes=%d-%d", start, end)}};
    call.target = &shifted;
    auto r = Send(c, call);
    if (!r.ok()) return r.error();
    if (r->status != 206 && r->status != 200) return ReplyError("GetObject", call, *r);
    return base::Ok();
  });
}

// ---- listing, deletion, location ----

base::Result<ListPage> Client::ListObjectsV2(const base::ContextPtr& ctx, const std::string& bucket,
                                             const std::string& prefix, int max_keys, const std::string& token) {
  Call call;
  call.bucket = bucket;
  call.query = {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!token.empty()) call.query.emplace_back("continuation-token", token);
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("ListObjectsV2", call, *resp);
  pugi::xml_document doc;
  if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
    return base::Error("operation error S3: ListObjectsV2, the reply is not XML");
  }
  ListPage page;
  auto root = doc.child("ListBucketResult");
  for (auto c : root.children("Contents")) page.keys.emplace_back(c.child("Key").text().get());
  page.truncated = std::string_view(root.child("IsTruncated").text().get()) == "true";
  page.next_token = root.child("NextContinuationToken").text().get();
  if (page.truncated && page.next_token.empty()) {
    return base::Error("operation error S3: ListObjectsV2, a truncated page without a continuation token");
  }
  return page;
}

base::Result<DeleteResult> Client::DeleteObjects(const base::ContextPtr& ctx, const std::string& bucket,
                                                 const std::vector<std::string>& keys) {
  pugi::xml_document doc;
  auto root = doc.append_child("Delete");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& k : keys) root.append_child("Object").append_child("Key").text().set(k.c_str());
  root.append_child("Quiet").text().set("false");
  std::ostringstream xml;
  doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
  const std::string text = xml.str();
  http::MemoryBody body(text);
  Call call;
  call.method = "POST";
  call.bucket = bucket;
  call.query = {{"delete", ""}};
  call.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", Md5Base64(text)}};
  call.body = &body;
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("DeleteObjects", call, *resp);
  pugi::xml_document rdoc;
  if (!rdoc.load_buffer(resp->body.data(), resp->body.size())) {
    return base::Error("operation error S3: DeleteObjects, the reply is not XML");
  }
  DeleteResult out;
  auto rroot = rdoc.child("DeleteResult");
  for (auto d : rroot.children("Deleted")) out.deleted.emplace_back(d.child("Key").text().get());
  for (auto e : rroot.children("Error")) {
    out.errors.push_back({e.child("Key").text().get(), e.child("Code").text().get(), e.child("Message").text().get()});
  }
  return out;
}

base::Result<std::string> Client::GetBucketLocation(const base::ContextPtr& ctx, const std::string& bucket,
                                                    base::Duration timeout) {
  Call call;
  call.bucket = bucket;
  call.query = {{"location", ""}};
  call.timeout = timeout;
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (!resp->Ok()) return ReplyError("GetBucketLocation", call, *resp);
  pugi::xml_document doc;
  doc.load_buffer(resp->body.data(), resp->body.size());
  return XmlText(doc, "/LocationConstraint");
}

}  // namespace merrow::sinks::s3
