/*
 * Sends one HTTP request per Do call through a fresh libcurl easy handle and gathers the reply
 * into a ClientResponse. onBody and onHeader fill that response while curl streams data. onHeader
 * resets the headers at each status line, so only the final reply's headers remain. Failures
 * become texts that name the method and URL, such as Get "url": dial tcp host:port: connect: ....
 * A time-out keeps the identity kErrClientTimeout so sys::Is can detect it.
 */
#include "net/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace morvik::net {

const sys::Error kErrClientTimeout =
    sys::Error::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

namespace {

// curl_global_init must run once before any handle is made, so call_once guards it; it is never
// undone.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
  ClientResponse* resp;
};

// Returning anything other than size*count makes curl abort the transfer, so the whole chunk is
// always taken.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->resp->body.append(data, size * count);
  return size * count;
}

// curl calls this once per header line. Lines without a colon, such as the blank line closing each
// block, are skipped. Example: "Content-Type:  text/html \r\n" adds name Content-Type with value
// text/html.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply in the chain (a redirect, or 100 Continue): its headers replace the last.
    c->resp->header = Header();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  c->resp->header.Add(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

// "Get", "Post", ... as the start of an error text.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// strerror texts begin with a capital letter; lowering it reads "connect: connection refused".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Loopback is never sent through a proxy, whatever the environment says.
std::string noProxyList() {
  // The value from no_proxy wins over NO_PROXY, and only the first non-empty one is appended after
  // the loopback names.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

// "host:port" of a URL ("[::1]:80" for IPv6), "" when it cannot be read.
std::string hostPortOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = fmt::format("{}:{}", host, port);  // curl keeps an IPv6 host in brackets
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Client::Client(ClientOptions options) : options_(options) { globalInit(); }

// Every pointer handed to curl (noProxy, methodText, body, the header list, errbuf) must stay
// alive until curl_easy_perform returns, which is why each is held as a local to the end.
sys::Result<ClientResponse> Client::Do(std::string_view method, const std::string& url,
                                       const Header& headers, std::string_view body) const {
  std::string op = opName(method);
  auto fail = [&](const std::string& why) {
    return sys::Errorf("{} \"{}\": {}", op, url, why);
  };
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return fail("cannot create a transfer");
  CURL* c = h.get();

  ClientResponse resp;
  Collected collected{&resp};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string methodText(method);
  std::string noProxy = noProxyList();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Stops curl from using signals for its time-outs, which is needed when many threads run
  // transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Only http and https are accepted, both for the first URL and for every redirect target.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  // A zero or negative timeout sets no limit.
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  if (options_.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  }

  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Once POSTFIELDS is set, POST is curl's default, so only other methods need CUSTOMREQUEST. A
    // DELETE with a body still sends it, and PUT or PATCH with no body send an explicit
    // zero-length body.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
      // The size is set first so a body containing NUL bytes is sent whole instead of being cut at
      // the first NUL.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers.Fields()) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // curl's way to send an empty header
    list = curl_slist_append(list, line.c_str());
  }
  // Send bodies at once instead of waiting for a 100 Continue.
  if (!headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
  // Frees the header list when Do returns, after perform has finished with it.
  std::unique_ptr<curl_slist, SlistDeleter> listGuard(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return sys::Error::WithMessage(fmt::format("{} \"{}\": {}", op, url, kErrClientTimeout.Message()),
                                       kErrClientTimeout);
      case CURLE_COULDNT_CONNECT: {
        // The OS errno gives the plain cause, for example ECONNREFUSED becomes connection refused.
        // Without one, curl's error buffer or its generic text is used.
        long osErr = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
        std::string where = hostPortOf(url);
        std::string why = osErr != 0 ? lowerFirst(std::strerror(static_cast<int>(osErr)))
                                     : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return fail(where.empty() ? fmt::format("dial tcp: connect: {}", why)
                                  : fmt::format("dial tcp {}: connect: {}", where, why));
      }
      case CURLE_COULDNT_RESOLVE_HOST: {
        return fail(fmt::format("dial tcp: lookup: no such host ({})",
                                errbuf[0] ? errbuf : curl_easy_strerror(rc)));
      }
      // Reports the configured limit, for example "stopped after 10 redirects".
      case CURLE_TOO_MANY_REDIRECTS:
        return fail(fmt::format("stopped after {} redirects", options_.maxRedirects));
      default:
        return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
  }
  // Any finished transfer is a success whatever its status. The status and the URL after redirects
  // come from curl, falling back to the requested URL.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  resp.url = effective != nullptr ? effective : url;
  return resp;
}

}  // namespace morvik::net
