/*
 * Serves as the packet source for one exchange with one peer over HTTP. The request methods pass
 * through authed, which performs the handshake when there is no session token yet and once more if
 * the peer refuses it, and then through send, which builds the message and reads the answer. Two
 * timers bound the work, one for the handshake and one for the client's whole life; each sets a
 * flag and aborts the libsoup session, and the flag later decides which error text is thrown.
 * After dispose, any further request throws a StateError.
 */
#include "data/services/peer/peer_api_client.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/async/timer_source.h"
#include "core/utils/bounded_json.h"
#include "core/utils/glib_ptr.h"
#include "core/utils/hashing.h"
#include "data/database/sql_error.h"
#include "data/services/peer/peer_protocol.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_format_error.h"

namespace qiv {

namespace {

using Json = nlohmann::ordered_json;


Json parseObject(const RelayResponse& response, const char* what) {
  Json json = parseBoundedJson<Json>(response.body);
  // A discarded value is how the JSON library marks text it could not parse; valid JSON of another
  // kind, such as an array, is refused as well.
  if (json.is_discarded() || !json.is_object()) {
    throw SyncFormatError(std::string("Peer answer to ") + what + " is not a JSON object");
  }
  return json;
}

std::string textOf(const Json& object, const char* key, const char* what) {
  const auto it = object.find(key);
  // A missing key and a value of another type, null included, give the same error.
  if (it == object.end() || !it->is_string()) {
    throw SyncFormatError(std::string("Peer answer to ") + what + " has no text \"" + key + "\"");
  }
  return it->get<std::string>();
}

// A view that owns nothing: the text must outlive it. The temporaries passed in handshake last
// until the end of the full expression, which is long enough because peerHmacNow is not awaited.
std::span<const std::uint8_t> utf8Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PeerApiClient::PeerApiClient(std::string host, int port, std::string peerDeviceId, std::string deviceId,
                             std::optional<std::string> deviceName, SyncCrypto& crypto, Options options)
    : host_(std::move(host)),
      port_(port),
      peerDeviceId_(std::move(peerDeviceId)),
      deviceId_(std::move(deviceId)),
      deviceName_(std::move(deviceName)),
      crypto_(crypto),
      options_(options) {
  // The options are variadic, so no conversion takes place: the casts supply the guint that
  // libsoup reads, in seconds, and the null ends the list.
  http_ = soup_session_new_with_options("timeout", static_cast<guint>(options_.ioTimeout.count()), "idle-timeout",
                                        static_cast<guint>(options_.idleTimeout.count()), "user-agent", "qiv",
                                        nullptr);
  // The time runs from construction, not from the first request, so whatever the owner does in
  // between counts too. A zero or negative deadline becomes 1 ms.
  deadline_ = startTimer(std::max(options_.exchangeDeadline, std::chrono::milliseconds(1)), [this] {
    expired_ = true;
    // Fails the request under way, whatever it is waiting for.
    if (http_) soup_session_abort(http_);
    return false;
  });
}

PeerApiClient::~PeerApiClient() {
  dispose();
  // A plain overwrite just before the string is freed could be optimised away; OPENSSL_cleanse is
  // not, so the token does not linger in memory.
  if (session_) OPENSSL_cleanse(session_->data(), session_->size());
}

void PeerApiClient::dispose() {
  // Stops the timer first, since its callback uses http_. A second call returns at the next line,
  // which lets the destructor follow an explicit dispose.
  deadline_.disconnect();
  if (!http_) return;
  soup_session_abort(http_);
  g_object_unref(http_);
  http_ = nullptr;
}

std::string PeerApiClient::sourceName() const {
  return "peer " + peerDeviceId_ + "@" + host_ + ":" + std::to_string(port_);
}

// Answers with whatever status the peer gave; judging it is left to the callers. Exceptions here
// mean an unusable client or address, or a failure to get the answer.
Task<RelayResponse> PeerApiClient::send(const Request& request, bool authorized) {
  if (!http_) throw StateError("The peer client was disposed");
  const std::string url =
      "http://" + host_ + ":" + std::to_string(port_) + std::string(PeerProtocol::kBasePath) + request.route;
  GObjectPtr<SoupMessage> message(soup_message_new(request.method.c_str(), url.c_str()));
  // libsoup gives null for a URL it cannot parse. Status 0 marks an error without any HTTP answer.
  if (!message) throw SyncApiException("The peer's address is not usable: " + host_, 0);
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  // The handshake's own requests pass false, so an old token is not sent along while a new one is
  // being obtained.
  if (authorized && session_) {
    soup_message_headers_append(headers, "Authorization",
                                (std::string(PeerProtocol::kSessionScheme) + *session_).c_str());
  }
  if (request.body) {
    GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes);
    // The message holds its own reference to the bytes, so this releases only the one made here.
    g_bytes_unref(bytes);
  }
  for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());

  const std::string peer = "The peer " + host_ + ":" + std::to_string(port_);
  // substr(4) drops "The " so that the name fits mid-sentence. The deadline is in milliseconds and
  // is cut to whole seconds: 90500 gives 90.
  const std::string overdue = "The exchange with " + peer.substr(4) + " took longer than " +
                              std::to_string(options_.exchangeDeadline.count() / 1000) + " s and was cut off";
  // The abort fails only requests already under way; without this check one begun after the
  // deadline would still run.
  if (expired_) throw SyncNetworkError(overdue);
  try {
    co_return co_await sendAndReadAnswer(
        http_, message.get(), options_.maxResponseBytes,
        {peer, "The peer", "The peer's answer is larger than " + std::to_string(options_.maxResponseBytes) + " bytes"});
  } catch (const SyncNetworkError&) {
    // An abort reaches this point as an ordinary network error, so the flag is needed to name the
    // real cause.
    if (expired_) throw SyncNetworkError(overdue);
    throw;
  }
}

Task<void> PeerApiClient::authenticate() {
  // Cleared on each attempt, because authed may run a second handshake on the same client.
  handshakeOverdue_ = false;
  // Bound to this call's scope: a timer left running would abort a later, ordinary request.
  ScopedConnection overdue = startTimer(std::max(options_.handshakeTimeout, std::chrono::milliseconds(1)), [this] {
    handshakeOverdue_ = true;
    // Fails the request under way, whatever it is waiting for.
    if (http_) soup_session_abort(http_);
    return false;
  });
  try {
    co_await handshake();
  } catch (const SyncNetworkError&) {
    // The exchange deadline takes precedence: send has already put its text into the error, so
    // that error passes on unchanged.
    if (!handshakeOverdue_ || expired_) throw;
    throw SyncNetworkError("The peer " + host_ + ":" + std::to_string(port_) + " did not complete the handshake within " +
                           std::to_string(options_.handshakeTimeout.count()) + " ms");
  }
}

Task<void> PeerApiClient::handshake() {
  const std::string nonceA = PeerProtocol::randomNonce();
  Json start = Json::object();
  start["device_id"] = deviceId_;
  start["nonce_a"] = nonceA;
  RelayResponse started = co_await send(Request{"POST", "/auth/start", start.dump(), {}}, false);
  if (started.status != 200) throw SyncApiException("Peer auth start failed: " + started.bodyText(), started.status);
  const Json answer = parseObject(started, "auth/start");
  const std::string nonceB = textOf(answer, "nonce_b", "auth/start");
  const std::string proofB = textOf(answer, "proof_b", "auth/start");
  // A peer that does not name itself is checked against the id this client was made for.
  std::string provedId = peerDeviceId_;
  if (const auto it = answer.find("device_id"); it != answer.end()) {
    if (!it->is_string()) throw SyncFormatError("Peer answer to auth/start has a \"device_id\" that is not text");
    provedId = it->get<std::string>();
  }
  const std::string expected = crypto_.peerHmacNow(utf8Bytes(PeerProtocol::respProofInput(nonceA, nonceB, provedId)));
  // A correct proof is not enough, since any device with the account's key can make one for its
  // own id. Example: the client looks for b7 and c3 answers with a valid proof for c3; the proof
  // matches, but the id does not, and the handshake fails. The comparison takes constant time so
  // that its duration does not show how much of the proof matched.
  if (!PeerProtocol::constantTimeEquals(expected, proofB) || provedId != peerDeviceId_) {
    throw SyncApiException("Peer failed mutual authentication", 401);
  }
  // Made and sent only after the peer's own proof has held.
  const std::string proofA = crypto_.peerHmacNow(utf8Bytes(PeerProtocol::initProofInput(nonceA, nonceB, deviceId_)));
  Json complete = Json::object();
  complete["device_id"] = deviceId_;
  if (deviceName_) complete["device_name"] = *deviceName_;
  complete["nonce_a"] = nonceA;
  complete["proof_a"] = proofA;
  RelayResponse completed = co_await send(Request{"POST", "/auth/complete", complete.dump(), {}}, false);
  if (completed.status != 200) {
    throw SyncApiException("Peer auth complete failed: " + completed.bodyText(), completed.status);
  }
  const std::string token = textOf(parseObject(completed, "auth/complete"), "session", "auth/complete");
  // There is an old token here when a 401 led to a new handshake; it is wiped before being
  // replaced.
  if (session_) OPENSSL_cleanse(session_->data(), session_->size());
  session_ = token;
}

Task<RelayResponse> PeerApiClient::authed(Request request) {
  if (!session_) co_await authenticate();
  // Passed by reference and not moved from, because the same request may have to be sent again
  // below.
  RelayResponse response = co_await send(request, true);
  // A 401 means the peer does not accept the token, so one new handshake and one resend follow. A
  // second 401 falls to the status check below and throws, so this cannot loop.
  if (response.status == 401) {
    co_await authenticate();
    response = co_await send(request, true);
  }
  if (response.status >= 400) throw SyncApiException("Peer API error: " + response.bodyText(), response.status);
  co_return response;
}

SyncVector PeerApiClient::readVectorAnswer(const RelayResponse& answer) {
  return SyncApiClient::vectorFromAnswer(parseObject(answer, "vector"), "Peer");
}

RemoteChanges PeerApiClient::readChangesAnswer(const RelayResponse& answer) {
  return SyncApiClient::changesFromAnswer(parseObject(answer, "changes"), "Peer", SyncApiClient::StoredAt::text);
}

Task<SyncVector> PeerApiClient::getVector() {
  co_return readVectorAnswer(co_await authed(Request{"GET", "/vector", std::nullopt, {}}));
}

Task<RemoteChanges> PeerApiClient::getChanges(SyncVector have, std::int64_t) {
  // The unnamed number is ignored; the query is built from `have` alone.
  const std::string route = "/changes?" + SyncApiClient::changesQuery(have);
  co_return readChangesAnswer(co_await authed(Request{"GET", route, std::nullopt, {}}));
}

Task<std::optional<std::map<std::int64_t, std::string>>> PeerApiClient::getStreamHashes(std::string device,
                                                                                      std::int64_t from,
                                                                                      std::int64_t to) {
  // The device id is escaped because a character such as "&" in it would otherwise split the
  // query.
  const std::string route = "/hashes?device=" + SyncApiClient::escapeComponent(device) +
                            "&from=" + std::to_string(from) + "&to=" + std::to_string(to);
  std::optional<RelayResponse> response;
  try {
    response = co_await authed(Request{"GET", route, std::nullopt, {}});
  } catch (const SyncApiException& error) {
    // 404 leaves `response` empty and becomes none below; other statuses go on to the caller as
    // errors.
    if (error.statusCode() != 404) throw;
  }
  if (!response) co_return std::nullopt;
  co_return SyncApiClient::parseStreamHashes(response->bodyText());
}

Task<std::optional<std::vector<std::uint8_t>>> PeerApiClient::getBlob(std::string id) {
  std::optional<RelayResponse> response;
  try {
    response = co_await authed(Request{"GET", "/blobs/" + id, std::nullopt, {}});
  } catch (const SyncApiException& error) {
    if (error.statusCode() != 404) throw;
  }
  if (!response) co_return std::nullopt;
  co_return std::move(response->body);
}

Task<std::optional<BlobSlice>> PeerApiClient::getBlobSlice(std::string id, std::int64_t, std::int64_t offset) {
  Request ranged{"GET", "/blobs/" + id, std::nullopt, {}};
  // Both ends of an HTTP range are inclusive, hence the - 1: if a slice were 100 bytes, offset 200
  // would ask for bytes=200-299.
  ranged.headers.emplace_back("Range",
                              "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kBlobSliceBytes - 1));
  std::optional<RelayResponse> response;
  try {
    response = co_await authed(std::move(ranged));
  } catch (const SyncApiException& error) {
    if (error.statusCode() == 404) co_return std::nullopt;
    // 416 means the range cannot be met, as with an empty blob, which has no first byte. The whole
    // blob is then fetched instead.
    if (error.statusCode() != 416) throw;
  }
  if (!response) {
    std::optional<std::vector<std::uint8_t>> whole = co_await getBlob(id);
    if (!whole) co_return std::nullopt;
    // Read before the move: braces are evaluated left to right, so a size taken inside them would
    // be that of the emptied vector.
    const auto length = static_cast<std::int64_t>(whole->size());
    co_return BlobSlice{std::move(*whole), 0, length, false};
  }
  co_return SyncApiClient::sliceFrom(*response, offset);
}

Task<void> PeerApiClient::requestSync(int port) {
  Json body = Json::object();
  body["port"] = port;
  // Success means that the peer took the request, not that it has pulled: its coordinator only
  // queues an exchange, which will connect to `port` on this device.
  co_await authed(Request{"POST", "/sync-request", body.dump(), {}});
}

}  // namespace qiv
