/*
 * Serves this device's sync data over HTTP to peers that have proved they hold the account's keys.
 * onRequest copies a message into a Request, handle lets precheck refuse it or picks the route,
 * and answer writes the result, at once or after a pause when the route had to wait. A two-step
 * handshake turns a pending entry into a session, and the data routes need that session's token.
 * Routes share the tables of handshakes, sessions, journal runs and sealed blobs on the main loop;
 * the sealing itself runs on a worker. Code that resumes after a wait checks the lifetime token
 * before it uses the server again.
 */
#include "data/services/peer/peer_sync_server.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/async/worker_thread.h"
#include "core/utils/bounded_json.h"
#include "core/utils/hashing.h"
#include "core/utils/utf16.h"
#include "data/database/qiv_database.h"
#include "data/database/stored_blob_reader.h"
#include "data/services/peer/peer_protocol.h"
#include "data/sync/sync_crypto.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
// A blob is read from the store this much per main loop turn.
constexpr std::int64_t kBlobReadSlice = 512 * 1024;

// The request body as a JSON object: none when it was too large, is not
// UTF-8, not JSON or not an object.
std::optional<Json> jsonObject(const std::string& body, bool tooLarge) {
  // Each failure ends as none, which the handlers turn into a 400; a failed parse is recognised by
  // its discarded value.
  if (tooLarge || !isValidUtf8(body)) return std::nullopt;
  Json json = parseBoundedJson<Json>(body);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// The text member `key`: none when absent; throws (answered 500) when it
// is present with another JSON type.
std::optional<std::string> textMember(const Json& object, const char* key) {
  // A JSON null counts as present, so {"nonce_a": null} throws, while {} gives none and lets the
  // caller answer 400.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be text");
  return it->get<std::string>();
}

// The whole text must be one number that fits 64 bits: "12" is read, while "", "12x" and "+12"
// give none. A minus sign is accepted, so callers check the range themselves.
std::optional<std::int64_t> readInteger(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> queryValue(const std::map<std::string, std::string>& query, const char* key) {
  const auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Decides, together with isAuthRoute, which requests get past precheck. A new route has to be
// added here or there as well as in handle, or it is answered 404. For blobs the prefix is enough;
// the id behind it is checked by the route.
bool isDataRoute(const std::string& method, const std::string& path) {
  if (method == "GET") {
    return path == PeerProtocol::kVector || path == PeerProtocol::kChanges || path == PeerProtocol::kHashes ||
           path.compare(0, PeerProtocol::kBlobsPrefix.size(), PeerProtocol::kBlobsPrefix) == 0;
  }
  return method == "POST" && path == PeerProtocol::kSyncRequest;
}

bool isAuthRoute(const std::string& method, const std::string& path) {
  return method == "POST" && (path == PeerProtocol::kAuthStart || path == PeerProtocol::kAuthComplete);
}

Json vectorJson(const SyncVector& vector) {
  // Started as an object so that an empty vector is sent as {} and not as null.
  Json json = Json::object();
  for (const auto& [origin, counter] : vector) json[origin] = counter;
  return json;
}

// "Attachment <first 12 characters>…".
std::string attachmentLabel(const std::string& id) { return "Attachment " + id.substr(0, 12) + "\u2026"; }

}  // namespace

// Shared by onRequest and the coroutine it spawns, and freed when the later of the two lets go.
// The two flags settle who writes the answer: onRequest when done is set before it returns,
// otherwise the coroutine, which finds paused set.
struct PeerSyncServer::Exchange {
  SoupServerMessage* message = nullptr;  // held
  SoupServer* origin = nullptr;          // held: the server the message came to
  std::optional<Answer> answer;
  bool done = false;
  bool paused = false;

  ~Exchange() {
    if (message) g_object_unref(message);
    if (origin) g_object_unref(origin);
  }
};

PeerSyncServer::PeerSyncServer(QivDatabase& database, SyncCrypto& crypto, std::string deviceId, SyncJournal* journal,
                               Callbacks callbacks, Options options)
    : database_(database),
      crypto_(crypto),
      deviceId_(std::move(deviceId)),
      journal_(journal),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)) {}

PeerSyncServer::~PeerSyncServer() = default;

Task<void> PeerSyncServer::start() {
  if (listener_) co_return;
  HttpListener::Handlers handlers;
  handlers.onRequest = [this](SoupServerMessage* message, GHashTable* query) { onRequest(message, query); };
  // A body announced larger than the cap is refused before it is read, with
  // the checks that come before the route's own.
  handlers.refuseOversize = [this](SoupServerMessage* message) {
    // At this point there is no body to look at, so the decision rests on method, path and session
    // header alone.
    const char* path = g_uri_get_path(soup_server_message_get_uri(message));
    const char* authorization =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Authorization");
    std::optional<Answer> refused =
        precheck(soup_server_message_get_method(message), path ? path : "", authorization ? authorization : "");
    // A request that passes the checks is still too large, and gets the same 400 as an unreadable
    // body. An unknown route keeps its 404 and a missing session its 401.
    if (!refused) refused = Answer{400, kJsonType, PeerProtocol::errorBody("bad request"), {}};
    return HttpListener::Refusal{refused->status, refused->contentType, refused->body, refused->headers};
  };
  HttpListenerOptions options;
  options.address = options_.listenAddress;
  options.maxBodyBytes = kMaxBodyBytes;
  options.requestTimeout = options_.requestTimeout;
  options.maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  try {
    // Assigned only once the listener has been made, so after a failure listener_ is still null
    // and start can be called again.
    listener_ = std::make_unique<HttpListener>(std::move(options), std::move(handlers));
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("The peer server could not listen: ") + error.what());
  }
  // A plain copy of the listener's pointer, without a reference of its own; onRequest uses it to
  // tell whether a paused message still belongs to the running server.
  server_ = listener_->server();
  port_ = listener_->port();
}

Task<void> PeerSyncServer::stop() {
  // Cleared before the listener goes, so a paused request that resumes later no longer matches and
  // writes nothing. The sessions go too: after a restart clients have to authenticate again.
  server_ = nullptr;
  port_ = 0;
  pending_.clear();
  sessions_.clear();
  serveRuns_.clear();
  blobCache_.clear();
  listener_.reset();
  co_return;
}

// --- Requests ----------------------------------------------------------------

void PeerSyncServer::onRequest(SoupServerMessage* message, GHashTable* query) {
  PeerSyncServer* self = this;
  // All that the routes need is copied out of the message here, because a route that suspends goes
  // on after this handler and its query table are gone.
  Request request;
  request.method = soup_server_message_get_method(message);
  const char* path = g_uri_get_path(soup_server_message_get_uri(message));
  request.path = path ? path : "";
  if (query) {
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, query);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      request.query[static_cast<const char*>(key)] = value ? static_cast<const char*>(value) : "";
    }
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  if (const char* value = soup_message_headers_get_one(headers, "Authorization")) request.authorization = value;
  if (const char* value = soup_message_headers_get_one(headers, "Range")) request.range = value;
  // Ranges are read here, by our own rules (never 416); left in place, the
  // HTTP library would apply them a second time to a 200 answer.
  soup_message_headers_remove(headers, "Range");
  // May stay unset; the journal then leaves the address out, and a sync request is refused because
  // there would be nowhere to pull from.
  if (const char* host = soup_server_message_get_remote_host(message)) request.remote = host;
  if (HttpListener::Body* body = HttpListener::bodyOf(message)) {
    // Moved, not copied, so the body kept with the message is empty afterwards and can be read
    // here just once.
    request.body = std::move(body->bytes);
    request.bodyTooLarge = body->tooLarge;
  }

  // Most routes answer without suspending and are answered here; one that
  // waits (packaging before a vector) holds its message paused.
  auto exchange = std::make_shared<Exchange>();
  exchange->message = message;
  g_object_ref(message);
  // Runs inside this call up to its first wait, which is why the check of done further down can
  // find a finished answer. The closure is mutable so that the request can be moved on into
  // handle.
  spawn([self, alive = self->lifetime_.token(), exchange, request = std::move(request)]() mutable -> Task<void> {
    try {
      exchange->answer = co_await self->handle(std::move(request));
    } catch (const std::exception&) {
      // Whatever a route throws ends here, for example a text member of the wrong type or a range
      // number beyond 64 bits. The client sees "internal" and not the exception's text.
      exchange->answer = Answer{500, kJsonType, PeerProtocol::errorBody("internal"), {}};
    }
    exchange->done = true;
    // Not paused means onRequest is still on the stack below and will write the answer itself.
    if (!exchange->paused) co_return;
    // A message of a server that was stopped meanwhile has lost its
    // connection: it is let go without an answer.
    if (alive.alive() && exchange->origin && exchange->origin == self->server_) {
      answer(exchange->message, *exchange->answer);
      soup_server_message_unpause(exchange->message);
    }
  });
  if (exchange->done) {
    answer(message, *exchange->answer);
    return;
  }
  // Set after the coroutine has suspended. Both run on the main loop, so it cannot resume between
  // the check of done and this line.
  exchange->paused = true;
  exchange->origin = self->server_;
  // The reference also keeps the old server's address from being given to a new one, so after a
  // stop and a fresh start the pointer comparison above cannot match by accident.
  if (exchange->origin) g_object_ref(exchange->origin);
  // Without the pause libsoup would finish the message when this handler returns, before there is
  // an answer to send.
  soup_server_message_pause(message);
}

// Text bodies are copied into the message, since the Answer may be gone before they are sent. Blob
// bytes are passed as a counted reference instead, so a large blob is not duplicated for each
// response.
void PeerSyncServer::answer(SoupServerMessage* message, const Answer& answer) {
  soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  if (!answer.bytes) {
    soup_server_message_set_response(message, answer.contentType.c_str(), SOUP_MEMORY_COPY, answer.body.data(),
                                     answer.body.size());
    return;
  }
  soup_message_headers_replace(headers, "Content-Type", answer.contentType.c_str());
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  soup_message_body_truncate(body);
  soup_message_body_append_bytes(body, answer.bytes.get());
  soup_message_body_complete(body);
}

// The order decides which status a client sees: 503 while there are no keys, whatever was asked,
// then 404 for an unknown route, then 401. Auth routes pass without a session, as they are the way
// to get one.
std::optional<PeerSyncServer::Answer> PeerSyncServer::precheck(const std::string& method, const std::string& path,
                                                               const std::string& authorization) {
  auto error = [](int status, std::string_view text) {
    return Answer{status, kJsonType, PeerProtocol::errorBody(text), {}};
  };
  if (!crypto_.hasKeys()) return error(503, "not ready");
  const bool data = isDataRoute(method, path);
  if (!data && !isAuthRoute(method, path)) return error(404, "not found");
  if (data && !sessionDevice(authorization)) return error(401, "unauthorized");
  return std::nullopt;
}

Task<PeerSyncServer::Answer> PeerSyncServer::handle(Request request) {
  if (std::optional<Answer> refused = precheck(request.method, request.path, request.authorization)) {
    co_return *refused;
  }
  const std::string& path = request.path;
  // The two handshake steps do not suspend and can take the request by reference. The other routes
  // are coroutines that wait, so they are given the request to own.
  if (path == PeerProtocol::kAuthStart) co_return authStart(request);
  if (path == PeerProtocol::kAuthComplete) co_return authComplete(request);
  if (path == PeerProtocol::kVector) co_return co_await vector(std::move(request));
  if (path == PeerProtocol::kChanges) co_return co_await changes(std::move(request));
  if (path == PeerProtocol::kHashes) co_return co_await hashes(std::move(request));
  if (path == PeerProtocol::kSyncRequest) co_return co_await syncRequest(std::move(request));
  // What is left can only be a blob path, because precheck has refused the unknown ones. It has
  // also matched method and path, so the method is not looked at again.
  co_return co_await blob(std::move(request));
}

namespace {

PeerSyncServer::Clock::time_point laterThan(PeerSyncServer::Clock::time_point at, std::chrono::seconds by) {
  return at + by;
}

}  // namespace

// --- Handshake and sessions ----------------------------------------------------

void PeerSyncServer::expire() {
  // Read once, so that handshakes and sessions are judged by the same instant.
  const Clock::time_point at = now();
  // A lifetime ends at its last instant: a session is refused exactly 600 s
  // after it was issued.
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires <= at; });
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= at; });
  // Has to follow the removal of sessions: a journal run is keyed by its session's token and is
  // dropped once that session is gone.
  std::erase_if(serveRuns_, [&](const auto& entry) { return !sessions_.contains(entry.first); });
}

// Gives back the key as it stands in sessions_, so a caller can look the session up with it
// straight away. The scheme is compared with its trailing space and in its exact letter case.
std::optional<std::string> PeerSyncServer::sessionToken(const std::string& authorization) {
  if (authorization.compare(0, PeerProtocol::kSessionScheme.size(), PeerProtocol::kSessionScheme) != 0) {
    return std::nullopt;
  }
  const std::string token = authorization.substr(PeerProtocol::kSessionScheme.size());
  // Every live token is compared in full, so the answer's timing tells
  // nothing about which token or how much of it matched.
  std::optional<std::string> found;
  for (const auto& [live, session] : sessions_) {
    if (PeerProtocol::constantTimeEquals(live, token)) found = live;
  }
  return found;
}

std::optional<std::string> PeerSyncServer::sessionDevice(const std::string& authorization, bool sweep) {
  if (sweep) expire();
  const std::optional<std::string> token = sessionToken(authorization);
  if (!token) return std::nullopt;
  // Cannot throw: the token was just taken from this same table and nothing has suspended in
  // between.
  return sessions_.at(*token).deviceId;
}

// First step of the handshake. This side proves itself first, over the client's nonce, a new one
// of its own and its device id; no session exists until authComplete has checked the client's
// proof.
PeerSyncServer::Answer PeerSyncServer::authStart(const Request& request) {
  expire();
  const std::optional<Json> body = jsonObject(request.body, request.bodyTooLarge);
  const std::optional<std::string> nonceA = body ? textMember(*body, "nonce_a") : std::nullopt;
  if (!nonceA || nonceA->empty() || utf16Length(*nonceA) > PeerProtocol::kMaxNonceChars) {
    return Answer{400, kJsonType, PeerProtocol::errorBody("bad request"), {}};
  }
  // Handshakes cost nothing to start, so any host could fill the table:
  // past the cap the oldest waiting one goes.
  if (!pending_.contains(*nonceA) && pending_.size() >= kMaxPendingHandshakes) {
    // Each entry gets the same lifetime, so the one that expires first is the oldest. A nonce that
    // is already waiting skips this step, because it replaces its own entry and the table does not
    // grow.
    const auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    pending_.erase(oldest);
  }
  const std::string nonceB = PeerProtocol::randomNonce();
  const std::string input = PeerProtocol::respProofInput(*nonceA, nonceB, deviceId_);
  const std::string proofB = crypto_.peerHmacNow(std::span(reinterpret_cast<const std::uint8_t*>(input.data()),
                                                           input.size()));
  // Starting again with the same nonce_a overwrites nonce_b, so a proof made for the earlier
  // answer no longer verifies.
  pending_[*nonceA] = Pending{laterThan(now(), PeerProtocol::kHandshakeLifetime), nonceB};
  Json answer = Json::object();
  answer["device_id"] = deviceId_;
  answer["nonce_b"] = nonceB;
  answer["proof_b"] = proofB;
  return Answer{200, kJsonType, answer.dump(), {}};
}

// Second step of the handshake: checks the client's proof against the waiting entry and turns it
// into a session. Expired entries are swept first, so a late client gets "unknown handshake" just
// like one that never started.
PeerSyncServer::Answer PeerSyncServer::authComplete(const Request& request) {
  expire();
  const std::optional<Json> body = jsonObject(request.body, request.bodyTooLarge);
  if (!body) return Answer{400, kJsonType, PeerProtocol::errorBody("bad request"), {}};
  const std::optional<std::string> deviceId = textMember(*body, "device_id");
  const std::optional<std::string> nonceA = textMember(*body, "nonce_a");
  const std::optional<std::string> proofA = textMember(*body, "proof_a");
  if (!deviceId || !nonceA || !proofA) return Answer{400, kJsonType, PeerProtocol::errorBody("bad request"), {}};
  const auto entry = pending_.find(*nonceA);
  if (entry == pending_.end()) return Answer{401, kJsonType, PeerProtocol::errorBody("unknown handshake"), {}};
  // Usable once, whatever the outcome.
  const Pending handshake = entry->second;
  // The entry was copied first, since erasing it makes the iterator unusable while nonceB is still
  // needed for the proof.
  pending_.erase(entry);
  // The id comes from the body, and the proof covers it. A client that names another id than the
  // one it signed fails the comparison, so the session is tied to a proven id.
  const std::string input = PeerProtocol::initProofInput(*nonceA, handshake.nonceB, *deviceId);
  const std::string expected =
      crypto_.peerHmacNow(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  if (!PeerProtocol::constantTimeEquals(expected, *proofA)) {
    return Answer{401, kJsonType, PeerProtocol::errorBody("bad proof"), {}};
  }
  const std::string token = PeerProtocol::randomNonce();
  // The expiry is set here once and use does not extend it. After 600 s the client is answered 401
  // and has to authenticate again.
  sessions_[token] = Session{*deviceId, laterThan(now(), PeerProtocol::kSessionLifetime)};
  Json answer = Json::object();
  answer["session"] = token;

  // A name of the wrong type keeps the session but tells nothing.
  std::optional<std::string> name;
  bool report = true;
  // When the member is missing the session is still reported, with no name.
  if (const auto it = body->find("device_name"); it != body->end()) {
    if (it->is_string()) {
      name = it->get<std::string>();
    } else {
      report = false;
    }
  }
  if (report && callbacks_.onSessionStarted) {
    // After the answer: the callback only updates statuses.
    spawn([callback = callbacks_.onSessionStarted, alive = lifetime_.token(), device = *deviceId,
           name]() -> Task<void> {
      // The server may be destroyed before the next idle turn. The coroutine therefore has its own
      // copy of the callback and asks the token before calling it.
      co_await nextIdle();
      if (alive.alive()) callback(device, name);
    });
  }
  return Answer{200, kJsonType, answer.dump(), {}};
}

// --- Data routes ---------------------------------------------------------------

Task<PeerSyncServer::Answer> PeerSyncServer::vector(Request request) {
  // Taken before the first wait, because afterwards the server itself may no longer be there to
  // ask.
  LifetimeToken alive = lifetime_.token();
  if (callbacks_.packageLocalChanges) {
    try {
      co_await callbacks_.packageLocalChanges();
    } catch (const std::exception&) {
      // The vector is answered all the same.
    }
    // Stands after the catch, so it covers packaging that failed as well as packaging that
    // succeeded; the database must not be touched if the server has gone.
    if (!alive.alive()) co_return Answer{500, kJsonType, PeerProtocol::errorBody("internal"), {}};
  }
  // Read after packaging, so that changes packaged just now are already counted in what the peer
  // is told.
  const SyncVector vector = database_.getSyncVector();
  Json answer = Json::object();
  answer["vectors"] = vectorJson(vector);
  co_await serveLog(request.authorization, request.remote,
                    {{std::string(sync_log_kind::vectorServed),
                      SyncLogEvent{.detail = Json{{"vector", vectorJson(vector)}},
                                   .direction = std::string(sync_log_direction::out),
                                   .message = "Peer asked what this device holds"}}});
  co_return Answer{200, kJsonType, answer.dump(), {}};
}

Task<PeerSyncServer::Answer> PeerSyncServer::changes(Request request) {
  // A request without "have" counts as holding nothing, so it is offered packets from the start.
  const std::string haveText = queryValue(request.query, "have").value_or("{}");
  const Json have = parseBoundedJson<Json>(haveText);
  SyncVector haveVector;
  bool valid = !have.is_discarded() && have.is_object();
  if (valid) {
    for (const auto& [origin, counter] : have.items()) {
      // Fractions, texts and numbers above the signed 64-bit range make the whole vector invalid.
      // 9223372036854775808, for one, would turn negative when read as a signed counter.
      if (!counter.is_number_integer() ||
          (counter.is_number_unsigned() && counter.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        valid = false;
        break;
      }
      haveVector.set(origin, counter.get<std::int64_t>());
    }
  }
  if (!valid) co_return Answer{400, kJsonType, PeerProtocol::errorBody("invalid have vector"), {}};
  std::int64_t limit = 100;
  if (const std::optional<std::string> text = queryValue(request.query, "limit")) {
    // An unreadable limit falls back to 100 and does not fail the request, unlike an unreadable
    // vector. The clamp then turns 0 into 1 and 5000 into 1000.
    limit = readInteger(*text).value_or(100);
  }
  limit = std::clamp<std::int64_t>(limit, 1, 1000);

  // One row more than asked for shows whether anything is left without a second query. With a
  // limit of 100, 101 rows mean has_more is true; the extra row is cut off and stays for the next
  // request.
  std::vector<SyncPacketRow> rows = database_.getSyncPacketsAboveVector(haveVector, limit + 1);
  const bool hasMore = static_cast<std::int64_t>(rows.size()) > limit;
  if (hasMore) rows.resize(static_cast<std::size_t>(limit));
  Json entries = Json::array();
  std::vector<std::pair<std::string, SyncLogEvent>> events;
  for (const SyncPacketRow& row : rows) {
    Json entry = Json::object();
    entry["origin_device_id"] = row.originDeviceId;
    entry["counter"] = row.counter;
    // Payloads are raw bytes, which JSON text cannot hold as they are.
    entry["payload"] = base64Encode(row.payload);
    entry["stored_at"] = row.storedAt;
    entries.push_back(std::move(entry));
    // One journal event per packet. The stored hash is used when the row has one, and computed
    // from the payload otherwise.
    events.emplace_back(sync_log_kind::packetServed,
                        SyncLogEvent{.counter = row.counter,
                                     .detail = Json{{"bytes", row.payload.size()}},
                                     .direction = std::string(sync_log_direction::out),
                                     .originDevice = row.originDeviceId,
                                     .packetHash = row.payloadHash.empty() ? sha256Hex(row.payload) : row.payloadHash});
  }
  // Without this an exchange in which the peer was already up to date would leave no event for
  // this request in the journal.
  if (events.empty()) {
    events.emplace_back(sync_log_kind::note,
                        SyncLogEvent{.detail = Json{{"have", have}},
                                     .direction = std::string(sync_log_direction::out),
                                     .message = "Peer already holds everything this device has"});
  }
  Json answer = Json::object();
  answer["changes"] = std::move(entries);
  answer["has_more"] = hasMore;
  co_await serveLog(request.authorization, request.remote, std::move(events));
  co_return Answer{200, kJsonType, answer.dump(), {}};
}

Task<PeerSyncServer::Answer> PeerSyncServer::hashes(Request request) {
  const std::string device = queryValue(request.query, "device").value_or("");
  const std::optional<std::string> fromText = queryValue(request.query, "from");
  const std::optional<std::string> toText = queryValue(request.query, "to");
  const std::optional<std::int64_t> from = fromText ? readInteger(*fromText) : std::nullopt;
  std::optional<std::int64_t> to = toText ? readInteger(*toText) : std::nullopt;
  // Both ends are at least 1 and in order from here on, so the subtraction below can neither
  // overflow nor go negative.
  if (device.empty() || !from || !to || *from < 1 || *to < *from) {
    co_return Answer{400, kJsonType, PeerProtocol::errorBody("invalid range"), {}};
  }
  // No more than 501 counters are read for one request.
  if (*to - *from > 500) to = *from + 500;
  const std::map<std::int64_t, std::string> found = database_.syncPacketHashes(device, *from, *to);
  Json hashesJson = Json::object();
  // JSON object keys are text, so the counter is written as one. Counters the database returned no
  // hash for are simply absent from the answer.
  for (const auto& [counter, hash] : found) hashesJson[std::to_string(counter)] = hash;
  Json answer = Json::object();
  answer["hashes"] = std::move(hashesJson);
  co_await serveLog(request.authorization, request.remote,
                    {{std::string(sync_log_kind::hashesServed),
                      SyncLogEvent{.direction = std::string(sync_log_direction::out),
                                   .message = "Peer verified stream #" + std::to_string(*from) + "\u2013#" +
                                              std::to_string(*to) + " (" + std::to_string(found.size()) +
                                              " hash(es) answered)",
                                   .originDevice = device}}});
  co_return Answer{200, kJsonType, answer.dump(), {}};
}

// Returns the sealed bytes of a blob, or null when it is not held or its content no longer fits
// its id. The id is taken by value because it is still needed after the waits.
Task<std::shared_ptr<GBytes>> PeerSyncServer::encryptedBlob(std::string id) {
  const Clock::time_point at = now();
  // Old entries are swept on each call and not by a timer, so an unused one may stay in memory
  // until the next blob request.
  std::erase_if(blobCache_, [&](const auto& entry) { return entry.second.touched < at - kBlobCacheLifetime; });
  if (const auto cached = blobCache_.find(id); cached != blobCache_.end()) {
    // Each slice a peer fetches renews the entry, so a long download keeps getting its ranges from
    // the same sealed bytes.
    cached->second.touched = at;
    co_return cached->second.bytes;
  }
  const std::optional<StoredBlobReader> stored = StoredBlobReader::find(database_, id);
  if (!stored) co_return nullptr;
  // Read a slice per loop turn, so a large blob does not hold the loop.
  LifetimeToken alive = lifetime_.token();
  std::vector<std::uint8_t> plain;
  plain.reserve(static_cast<std::size_t>(stored->size()));
  for (;;) {
    const std::optional<std::vector<std::uint8_t>> slice =
        stored->read(static_cast<std::int64_t>(plain.size()), kBlobReadSlice);
    // The row lost its bytes between slices.
    if (!slice) co_return nullptr;
    // The number of bytes gathered so far is also the next offset. A blob of 1,200,000 bytes comes
    // as 524,288, 524,288 and 151,424, and the short third slice ends the loop.
    plain.insert(plain.end(), slice->begin(), slice->end());
    if (static_cast<std::int64_t>(slice->size()) < kBlobReadSlice) break;
    co_await nextIdle();
    // Thrown and not returned as null, which would mean that the blob is not held.
    if (!alive.alive()) throw std::runtime_error("the server stopped");
  }
  // Sealing a large blob takes long: it runs beside the loop, as packets do.
  // The row may have been given other bytes between slices: what was read
  // is served only if it is the blob asked for.
  std::optional<std::vector<std::uint8_t>> sealedBytes = co_await onWorkerThread(
      [key = crypto_.relayKeyForWorker(), plain = std::move(plain), id,
       aad = SyncCrypto::blobAad(id)]() -> std::optional<std::vector<std::uint8_t>> {
        // Runs on the worker and uses just what the closure owns, not the server, which may be
        // destroyed meanwhile. A mismatch gives none, which the route answers with 404.
        if (QivDatabase::blobId(plain) != id) return std::nullopt;
        return SyncCrypto::encryptWith(key, plain, aad);
      });
  // Comes before blobCache_ is touched again, since sealing leaves plenty of time for the server
  // to go away.
  if (!alive.alive()) throw std::runtime_error("the server stopped");
  if (!sealedBytes) co_return nullptr;
  auto sealed = std::make_unique<std::vector<std::uint8_t>>(std::move(*sealedBytes));
  // A request for the same blob that finished sealing first has been
  // served from its bytes: ranges asked later must come from those too.
  if (const auto cached = blobCache_.find(id); cached != blobCache_.end()) co_return cached->second.bytes;
  // From here the GBytes owns the vector and deletes it through its free function when the last
  // reference goes. The sealed bytes are wrapped in place and not copied.
  std::vector<std::uint8_t>* owned = sealed.release();
  std::shared_ptr<GBytes> bytes(
      g_bytes_new_with_free_func(owned->data(), owned->size(),
                                 [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned),
      g_bytes_unref);
  // Blobs up to the threshold are not kept and are sealed again for the next request. The time is
  // read anew, because reading and sealing may have taken long since the start of the call.
  if (g_bytes_get_size(bytes.get()) > kBlobCacheThreshold) blobCache_[id] = CachedBlob{bytes, now()};
  co_return bytes;
}

Task<PeerSyncServer::Answer> PeerSyncServer::blob(Request request) {
  // Cannot run past the end: a path gets here only when it starts with the prefix. An empty rest
  // is left to the id check.
  const std::string id = request.path.substr(PeerProtocol::kBlobsPrefix.size());
  // Checked before the store is asked anything.
  if (!domain::BlobRef::isValidId(id)) co_return Answer{400, kJsonType, PeerProtocol::errorBody("invalid blob id"), {}};
  std::shared_ptr<GBytes> body = co_await encryptedBlob(id);
  if (!body) {
    co_await serveLog(request.authorization, request.remote,
                      {{std::string(sync_log_kind::blobServed),
                        SyncLogEvent{.direction = std::string(sync_log_direction::out),
                                     .message = attachmentLabel(id) + " requested but not held here",
                                     .packetHash = id}}});
    co_return Answer{404, kJsonType, PeerProtocol::errorBody("not held"), {}};
  }
  // The length of the sealed bytes, not of the stored blob. Ranges and Content-Range both count in
  // it.
  const auto total = static_cast<std::int64_t>(g_bytes_get_size(body.get()));
  // A range that does not parse or lies outside the blob is treated as if none was sent, and the
  // whole blob is answered with 200.
  const std::optional<PeerProtocol::ByteRange> range =
      request.range ? PeerProtocol::parseRange(*request.range, total) : std::nullopt;
  // Journals a blob once, not for each slice: when it is sent whole or when the slice reaches its
  // end. With 1000 bytes, 0-511 logs nothing and 512-999 does.
  if (!range || range->end + 1 >= total) {
    co_await serveLog(request.authorization, request.remote,
                      {{std::string(sync_log_kind::blobServed),
                        SyncLogEvent{.detail = Json{{"bytes", total}},
                                     .direction = std::string(sync_log_direction::out),
                                     .message = attachmentLabel(id) + " served",
                                     .packetHash = id}}});
  }
  constexpr const char* kOctets = "application/octet-stream";
  if (!range) co_return Answer{200, kOctets, {}, {}, std::move(body)};
  // The part shares the memory of the whole and holds a reference to it, so nothing is copied and
  // the cache may drop its entry during sending. The end is inclusive, so 0-511 has a length of
  // 512.
  std::shared_ptr<GBytes> part(
      g_bytes_new_from_bytes(body.get(), static_cast<gsize>(range->start),
                             static_cast<gsize>(range->end + 1 - range->start)),
      g_bytes_unref);
  Answer answer{206, kOctets, {},
                {{"Content-Range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                                       std::to_string(total)}},
                std::move(part)};
  co_return answer;
}

Task<PeerSyncServer::Answer> PeerSyncServer::syncRequest(Request request) {
  // precheck only said that the session is valid; the device id behind it is needed here for the
  // journal and the callback.
  const std::optional<std::string> device = sessionDevice(request.authorization);
  if (!device) co_return Answer{401, kJsonType, PeerProtocol::errorBody("unauthorized"), {}};
  const std::optional<Json> body = jsonObject(request.body, request.bodyTooLarge);
  std::optional<int> port;
  if (body) {
    const auto it = body->find("port");
    // A port given as text or as a fraction, such as "8080" or 8080.0, is not taken and ends in
    // the 400 below.
    if (it != body->end() && it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      if (value >= 1 && value <= 65535 && !(it->is_number_unsigned() && it->get<std::uint64_t>() > 65535)) {
        port = static_cast<int>(value);
      }
    }
  }
  // The address to pull from is that of the connection, and the body supplies no more than the
  // port. Without a known address the request cannot be carried out.
  if (!port || !request.remote) co_return Answer{400, kJsonType, PeerProtocol::errorBody("bad request"), {}};
  co_await serveLog(request.authorization, request.remote,
                    {{std::string(sync_log_kind::syncRequested),
                      SyncLogEvent{.direction = std::string(sync_log_direction::in),
                                   .message = "Peer asked this device to pull from it",
                                   .originDevice = *device}}});
  if (callbacks_.onSyncRequested) {
    // After the answer has gone: the callback only queues the pull.
    spawn([callback = callbacks_.onSyncRequested, alive = lifetime_.token(), device = *device,
           remote = *request.remote, port = *port]() -> Task<void> {
      co_await nextIdle();
      if (alive.alive()) callback(device, remote, port);
    });
  }
  Json answer = Json::object();
  answer["status"] = "accepted";
  // 202 tells the peer that the request was taken, not that a pull has happened; its outcome is
  // not reported back here.
  co_return Answer{202, kJsonType, answer.dump(), {}};
}

// --- Journal -------------------------------------------------------------------

Task<void> PeerSyncServer::serveLog(std::string authorization, std::optional<std::string> remote,
                                    std::vector<std::pair<std::string, SyncLogEvent>> events) {
  // Records what one request was served under the journal run of its session. The arguments are
  // taken by value because they are used across waits. Without a journal or a live session nothing
  // is written.
  if (!journal_) co_return;
  const std::optional<std::string> token = sessionToken(authorization);
  if (!token) co_return;
  // The first request of a session opens the run, and later ones with the same token add to it, so
  // one exchange appears as one entry.
  auto run = serveRuns_.find(*token);
  if (run == serveRuns_.end()) {
    std::string text = "peer " + sessions_.at(*token).deviceId;
    if (remote) text += "@" + *remote;
    LifetimeToken alive = lifetime_.token();
    SyncLogRun begun = co_await journal_->begin(std::string(sync_log_trigger::lanServe), deviceId_, text);
    // While the run was being opened the server may have been destroyed, or the session may have
    // expired or been cleared by stop. Storing the run then would leave an entry without a
    // session.
    if (!alive.alive() || !sessions_.contains(*token)) co_return;
    // If another request of the same session stored a run during the wait, emplace keeps that one
    // and the events below go there.
    run = serveRuns_.emplace(*token, std::move(begun)).first;
  }
  for (auto& [kind, event] : events) {
    event.level = SyncLogLevel::info;
    run->second.add(kind, std::move(event));
  }
  // Done after each request, because a peer does not announce its last one. The run thus has an
  // outcome at any point where the peer stops asking.
  co_await run->second.finish(std::string(sync_log_outcome::ok));
}

}  // namespace qiv
