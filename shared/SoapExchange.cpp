// The provider client's common exchange: the envelope as text, the HTTP POST through
// libcurl, and the answer loaded with pugixml and walked by child position under s:Body.
#include "shared/SoapExchange.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/codepage/codepage.h"
#include "shared/RateLimit.h"
#include "shared/uSendSmsWS_internal.h"

namespace kavar::sendsms {

namespace {

// Shared by every thread. Each TExchange reads it once, when it is built, so a change affects only
// exchanges built after it.
std::atomic<long> exchangeTimeoutMs{kTotalTimeoutMs};

}  // namespace

long ExchangeTimeoutMs() { return exchangeTimeoutMs; }

void SetExchangeTimeoutMs(long milliseconds) {
    // Zero or a negative value brings back kTotalTimeoutMs. LoadSetting passes TimeoutSec × 1000,
    // so TimeoutSec=0 keeps the default and TimeoutSec=20 gives 20000 ms.
    exchangeTimeoutMs = milliseconds > 0 ? milliseconds : kTotalTimeoutMs;
}

}  // namespace kavar::sendsms

namespace kavar::sendsms::soap {

namespace fmt = kavar::formats;

namespace {

constexpr char kSoapEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kSchemaInstanceNs[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kSchemaNs[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kSoapEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kArraysNs[] = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
// Joined to the endpoint's namespace and the operation to make the SOAPAction header. With
// namespace "N" and operation "Op" the header value is "NISendService/Op".
constexpr char kContract[] = "ISendService/";
// Sent as both Accept-Language and Content-Language, and only on batch exchanges.
constexpr char kBatchLanguage[] = "fa;en-US,en;q=0.5";

// ---- request --------------------------------------------------------------------------

void AppendEscaped(std::string& out, std::string_view text) {
    // Only &, < and > are escaped and quotes pass through unchanged. Element text is therefore
    // fine, but attribute values need their quote handled separately, as the constructor does for
    // xmlns.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

// ---- envelope -------------------------------------------------------------------------

Envelope::Envelope(const char* operation, const std::string& ns) : operation_(operation) {
    text_.reserve(1024);
    text_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"";
    text_ += kSoapEnvelopeNs;
    text_ += "\" xmlns:xsi=\"";
    text_ += kSchemaInstanceNs;
    text_ += "\" xmlns:xsd=\"";
    text_ += kSchemaNs;
    text_ += "\" xmlns:soapenc=\"";
    text_ += kSoapEncodingNs;
    text_ += "\"><soap:Body><";
    text_ += operation_;
    text_ += " xmlns=\"";
    // The namespace goes inside a double-quoted attribute. '"' becomes &quot; and every other byte
    // goes through AppendEscaped one at a time.
    for (char c : ns) {
        if (c == '"')
            text_ += "&quot;";
        else
            AppendEscaped(text_, {&c, 1});
    }
    // The operation element is left open. Everything appended before Finish lands inside it, in
    // call order, and Finish closes it.
    text_ += "\">";
}

// Writes <name>value</name> with the value escaped and returns *this, so calls can be chained.
Envelope& Envelope::Text(const char* name, std::string_view value) {
    Open(name);
    AppendEscaped(text_, value);
    return Close(name);
}

// Written in decimal through std::to_string, so -5 becomes <name>-5</name>.
Envelope& Envelope::Int(const char* name, std::int32_t value) {
    return Text(name, std::to_string(value));
}

Envelope& Envelope::Bool(const char* name, bool value) {
    return Text(name, value ? "true" : "false");
}

// Each item becomes an a:string child, with the a prefix declared on the wrapper element itself.
// An empty list gives a wrapper with no children.
Envelope& Envelope::Strings(const char* name, const ArrayOfString& items) {
    text_ += '<';
    text_ += name;
    text_ += " xmlns:a=\"";
    text_ += kArraysNs;
    text_ += "\">";
    for (const auto& item : items) {
        text_ += "<a:string>";
        AppendEscaped(text_, item);
        text_ += "</a:string>";
    }
    return Close(name);
}

Envelope& Envelope::Empty(const char* name) {
    text_ += '<';
    text_ += name;
    text_ += "/>";
    return *this;
}

// Moves the text out, so Finish must be the last call on an Envelope; nothing appended afterwards
// belongs to a whole envelope.
std::string Envelope::Finish() {
    Close(operation_);
    text_ += "</soap:Body></soap:Envelope>";
    return std::move(text_);
}

void Envelope::Open(const char* name) {
    text_ += '<';
    text_ += name;
    text_ += '>';
}

Envelope& Envelope::Close(const char* name) {
    text_ += "</";
    text_ += name;
    text_ += '>';
    return *this;
}

// ---- HTTP -----------------------------------------------------------------------------

void CurlGlobalInit() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    // curl_global_init runs once per process. Its result is kept in a static, so every later call
    // throws the same failure again.
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        throw LoadError(std::string("HTTP client initialisation failed: ") +
                        curl_easy_strerror(rc));
}

namespace {

std::string TooLargeMessage() {
    return "the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
}

// Installed only when an abandon object is given. A nonzero return makes libcurl stop with
// CURLE_ABORTED_BY_CALLBACK, which Finish reports as abandoned.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abandon = static_cast<const TAbandon*>(user);
    return abandon != nullptr && abandon->Due() ? 1 : 0;
}

}  // namespace

// The body is kept in body_ because CURLOPT_POSTFIELDS points at it without copying, so it must
// live as long as the transfer does.
TExchange::TExchange(const TProviderEndpoint& ep, const char* operation, std::string body,
                     bool batchHeaders, const TAbandon* abandon)
    : body_(std::move(body)), abandon_(abandon) {
    CurlGlobalInit();
    handle_ = curl_easy_init();
    if (!handle_) throw LoadError("cannot create an HTTP client");

    // If a constructor throws, its destructor never runs, so a failed append frees the handle and
    // the headers list here before throwing.
    auto add = [this](const std::string& header) {
        curl_slist* next = curl_slist_append(headers_, header.c_str());
        if (!next) {
            curl_easy_cleanup(handle_);
            curl_slist_free_all(headers_);
            throw LoadError("out of memory building the HTTP headers");
        }
        headers_ = next;
    };
    add("SOAPAction: \"" + ep.Namespace + kContract + operation + "\"");
    add("Content-Type: text/xml;charset=UTF-8");
    if (batchHeaders) {
        add(std::string("Accept-Language: ") + kBatchLanguage);
        add(std::string("Content-Language: ") + kBatchLanguage);
        add("Content-Encoding: UTF-8");
    }
    // libcurl would otherwise wait for a "100 Continue" before sending a large body.
    add("Expect:");

    CURL* c = handle_;
    curl_easy_setopt(c, CURLOPT_URL, ep.EndpointURL.c_str());
    // Limits the transfer to HTTP and HTTPS, whatever scheme the configured URL or a redirect
    // names.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ExchangeTimeoutMs());
    // Stops early when the server announces a larger size. OnBody enforces the same limit when no
    // size is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    // libcurl writes a readable reason here on failure, and Finish prefers it to the bare code's
    // text.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(c, CURLOPT_PRIVATE, this);
    if (abandon != nullptr) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, abandon);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
}

TExchange::~TExchange() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
}

// After this call libcurl feeds the body through OnRead and must ask OnSeek before rewinding.
// OnSeek can then refuse to resend a request that already went out whole.
void TExchange::HandOutBodyOnce() {
    // With POSTFIELDS libcurl rewinds the body by itself; through the callbacks it has to
    // ask, and can be told no.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle_, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(handle_, CURLOPT_READDATA, this);
    curl_easy_setopt(handle_, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(handle_, CURLOPT_SEEKDATA, this);
}

// A chunk that would push received_ past kMaxAnswerBytes is dropped whole and 0 is returned.
// tooLarge_ lets Finish name the size, rather than the write error libcurl reports.
size_t TExchange::OnBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    size_t n = size * count;
    if (x->received_.size() + n > kMaxAnswerBytes) {
        x->tooLarge_ = true;
        return 0;  // aborts the transfer
    }
    x->received_.append(data, n);
    return n;
}

size_t TExchange::OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    // The last status line is that of the final answer (after any interim 1xx).
    if (line.substr(0, 5) == "HTTP/") {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // Kept without its trailing CR LF, for example "HTTP/1.1 500 Internal Server Error", and
        // used as the error text in Finish.
        x->statusLine_.assign(line);
    }
    return n;
}

size_t TExchange::OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    // Copies as much of what is left as fits in libcurl's buffer. Returning 0 once handedOut_
    // reaches the end tells libcurl the body is complete.
    const size_t n = std::min(size * count, x->body_.size() - x->handedOut_);
    std::memcpy(buffer, x->body_.data() + x->handedOut_, n);
    x->handedOut_ += n;
    // The furthest point ever handed out. It survives rewinds, so OnSeek can tell whether the
    // whole body has left at least once.
    x->handedMost_ = std::max(x->handedMost_, x->handedOut_);
    return n;
}

// Only absolute rewinds within the body are allowed, and only while part of it has never been
// handed out. With a 1000-byte body, a rewind to 0 after 600 bytes succeeds; after all 1000 it
// fails, and libcurl ends with CURLE_SEND_FAIL_REWIND.
int TExchange::OnSeek(void* user, curl_off_t offset, int origin) {
    auto* x = static_cast<TExchange*>(user);
    // A part of a request cannot have been acted on: sending it again is safe. All of it
    // may have been.
    if (x->handedMost_ >= x->body_.size() || origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > x->body_.size())
        return CURL_SEEKFUNC_FAIL;
    x->handedOut_ = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// How far a failed transfer got. A request of which not every byte was written cannot have
// been acted on; one that went out whole may have been, answered or not.
TReach TExchange::ReachOfFailure(CURLcode rc) const {
    // A send again refused (HandOutBodyOnce): all of the request had gone out once.
    if (rc == CURLE_SEND_FAIL_REWIND) return TReach::NoAnswer;
    curl_off_t uploaded = 0;
    // libcurl's own count of the request bytes it sent. Fewer than the whole body means the
    // request cannot have been acted on.
    curl_easy_getinfo(handle_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (uploaded < static_cast<curl_off_t>(body_.size())) return TReach::NotSent;
    // An empty statusLine_ means no answer had begun. A status line with no finished transfer
    // means the answer was cut off.
    return statusLine_.empty() ? TReach::NoAnswer : TReach::AnswerLost;
}

// reach and abandoned are set before anything is thrown, so a caller that catches the LoadError
// can still read how far the call got. The size check comes first because OnBody's refusal shows
// up as a plain write error.
std::string TExchange::Finish(CURLcode rc) {
    if (rc != CURLE_OK) {
        reach = ReachOfFailure(rc);
        abandoned = rc == CURLE_ABORTED_BY_CALLBACK;
    }
    if (tooLarge_ || rc == CURLE_FILESIZE_EXCEEDED) throw LoadError(TooLargeMessage());
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        throw LoadError("the call was abandoned: the program is stopping");
    if (rc == CURLE_SEND_FAIL_REWIND)
        throw LoadError("the connection was lost after the whole request was sent");
    if (rc != CURLE_OK) throw LoadError(error_[0] ? error_ : curl_easy_strerror(rc));
    // After a completed transfer, 502, 503 and 504 count as AnswerLost. Any other status from 400
    // up counts as Refused. A success also leaves AnswerLost, so a failure to read the answer
    // later still counts as possibly acted on.
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &httpStatus);
    // A gateway that could not get an answer in time, or at all, says nothing about whether
    // the service behind it took the request; the service's own error status says it did not.
    reach = httpStatus == 502 || httpStatus == 503 || httpStatus == 504 ? TReach::AnswerLost
            : httpStatus >= 400                                         ? TReach::Refused
                                                                        : TReach::AnswerLost;
    if (httpStatus >= 400)
        throw LoadError(statusLine_.empty() ? "HTTP error " + std::to_string(httpStatus)
                                            : statusLine_);
    // The answer's bytes are moved out, so the exchange's received text is used up once Finish
    // returns them.
    return std::move(received_);
}

std::string Perform(TExchange& exchange) {
    // When the rate limiter gives up because of the abandon object, no transfer is made. Finish
    // then reports the call as abandoned and, since nothing was uploaded from a non-empty body, as
    // NotSent.
    if (!ProviderRateLimiter().Take(exchange.Abandon()))
        return exchange.Finish(CURLE_ABORTED_BY_CALLBACK);
    return exchange.Finish(curl_easy_perform(exchange.Handle()));
}

// ---- answer ---------------------------------------------------------------------------

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Folds only A–Z, so any other byte, including non-ASCII, must match exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// The encoding named by the XML declaration ("" when there is none). Only looked for in
// an ASCII-compatible text: UTF-16 is recognised by its bytes instead.
std::string DeclaredEncoding(std::string_view s) {
    // Looks only inside a leading "<?xml … ?>". For <?xml version="1.0" encoding='windows-1256'?>
    // it returns windows-1256.
    if (s.substr(0, 5) != "<?xml") return "";
    std::size_t end = s.find("?>");
    if (end == std::string_view::npos) return "";
    std::string_view decl = s.substr(0, end);
    // Takes the first "encoding" in the declaration, then skips blanks and '=' in any order before
    // the opening quote.
    std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return "";
    at += 8;
    while (at < decl.size() && (decl[at] == ' ' || decl[at] == '\t' || decl[at] == '\r' ||
                                decl[at] == '\n' || decl[at] == '='))
        ++at;
    if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return "";
    char quote = decl[at];
    std::size_t close = decl.find(quote, at + 1);
    if (close == std::string_view::npos) return "";
    return std::string(decl.substr(at + 1, close - at - 1));
}

bool LooksLikeUtf16(std::string_view s) {
    if (s.size() < 2) return false;
    // Matches a byte-order mark in either byte order, or a '<' paired with a zero byte on either
    // side.
    unsigned char a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    return (a == 0xFE && b == 0xFF) || (a == 0xFF && b == 0xFE) || (a == 0 && b == '<') ||
           (a == '<' && b == 0);
}

}  // namespace

// Counts every kind of child node, not just elements. The default parse drops whitespace-only
// text, so indentation does not shift positions. The path grows as, for example, s:Body/0/2.
Node Node::Child(int i) const {
    pugi::xml_node c = node_.first_child();
    for (int k = 0; c && k < i; ++k) c = c.next_sibling();
    std::string path = path_ + "/" + std::to_string(i);
    if (!c) throw ProviderError("the answer has no node " + path);
    return Node(c, std::move(path));
}

std::size_t Node::ChildCount() const {
    std::size_t n = 0;
    for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) ++n;
    return n;
}

std::string Node::Text() const {
    pugi::xml_node c = node_.first_child();
    if (!c) throw ProviderError("the answer's node " + path_ + " is empty");
    // Returns the value of the first child. For a text child that is the text; for an element
    // child pugixml gives an empty string.
    return c.value();
}

Answer::Answer(std::string bytes) : bytes_(std::move(bytes)) {
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    bool utf8Bom = bytes_.compare(0, 3, "\xEF\xBB\xBF") == 0;
    // UTF-16 detected from its bytes, or declared, is left to pugixml to detect. Plain UTF-8 and
    // answers with a UTF-8 byte-order mark are parsed as UTF-8.
    if (LooksLikeUtf16(bytes_)) {
        encoding = pugi::encoding_auto;
    } else if (!utf8Bom) {
        std::string declared = DeclaredEncoding(bytes_);
        if (EqualsNoCase(declared, "utf-16") || EqualsNoCase(declared, "ucs-2") ||
            EqualsNoCase(declared, "unicode")) {
            encoding = pugi::encoding_auto;
        } else if (!declared.empty() && !EqualsNoCase(declared, "utf-8") &&
                   !EqualsNoCase(declared, "utf8")) {
            // A single-byte answer (windows-1256 and the like): to UTF-8 first.
            try {
                // Converted to UTF-8 and then parsed with encoding_utf8 forced, so the declaration
                // that still names the old encoding is not followed.
                bytes_ = kavar::codepage::ToUtf8(bytes_, declared);
            } catch (const std::exception& e) {
                throw LoadError("the answer's encoding \"" + declared +
                                "\" is not supported: " + e.what());
            }
        }
    }
    // Default options: whitespace-only text dropped, no DTD processing, so entities
    // declared in a DOCTYPE are never expanded.
    pugi::xml_parse_result res =
        doc_.load_buffer_inplace(bytes_.data(), bytes_.size(), pugi::parse_default, encoding);
    // The parse is in place, so doc_'s nodes point into bytes_. Both belong to Answer and must
    // live together.
    if (!res)
        throw LoadError(std::string("the answer is not well-formed XML: ") + res.description() +
                        " at offset " + std::to_string(res.offset));
}

// A depth-first, document-order search for the first element named exactly "s:Body". The same
// element under another prefix is not found.
Node Answer::Body() const {
    pugi::xml_node n = doc_.first_child();
    while (n) {
        if (n.type() == pugi::node_element && std::strcmp(n.name(), "s:Body") == 0)
            return Node(n, "s:Body");
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling()) n = n.parent();
        if (n) n = n.next_sibling();
    }
    throw ProviderError("the answer has no s:Body element");
}

// ---- conversions of answer texts ---------------------------------------------------

std::int32_t IntOr(const std::string& text, std::int32_t fallback) {
    std::int32_t v;
    // Any text TryStrToInt32 rejects, the empty one included, gives the fallback.
    return TryStrToInt32(text, v) ? v : fallback;
}

std::int32_t IntOf(const Node& n) {
    std::string t = n.Text();
    std::int32_t v;
    if (!TryStrToInt32(t, v))
        throw ProviderError("'" + t + "' at " + n.Path() + " is not a valid integer value");
    return v;
}

double FloatOf(const Node& n) {
    std::string t = n.Text();
    double v;
    if (!fmt::TryStrToFloat(t, v))
        throw ProviderError("'" + t + "' at " + n.Path() + " is not a valid floating point value");
    return v;
}

// Accepts true or false in any case, or any number, with nonzero meaning true: "1" gives true and
// "0.0" gives false.
bool BoolOf(const Node& n) {
    std::string t = n.Text();
    bool v;
    if (!TryStrToBoolean(t, v))
        throw ProviderError("'" + t + "' at " + n.Path() + " is not a valid boolean value");
    return v;
}

fmt::TDateTime DateTimeOf(const Node& n) {
    std::string t = n.Text();
    fmt::TDateTime v;
    // Converted through TryXmlDateTimeToLocal, which shifts the local result by the fixed 16200
    // seconds it subtracts.
    if (!TryXmlDateTimeToLocal(t, v))
        throw ProviderError("'" + t + "' at " + n.Path() + " is not a valid XML date-time");
    return v;
}

void CheckListSize(std::size_t n, const Node& list) {
    // Refuses a count above kMaxListEntries and names the list's path in the error.
    if (n > kMaxListEntries)
        throw ProviderError("the list at " + list.Path() + " has " + std::to_string(n) +
                            " entries, more than the " + std::to_string(kMaxListEntries) +
                            " accepted");
}

namespace {

struct CodeEntry {
    const char* text;
    std::int32_t code;
};

// A case-insensitive linear search, so "out" maps to 2. Any text not in the table, including an
// empty one, gives -10.
template <std::size_t N>
std::int32_t LookUp(const CodeEntry (&table)[N], const std::string& text) {
    for (const auto& e : table)
        if (EqualsNoCase(text, e.text)) return e.code;
    return -10;
}

}  // namespace

std::int32_t MessageTypeOf(const std::string& MsgType) {
    static const CodeEntry table[] = {{"In", 1}, {"Out", 2}, {"Schedule", 3}};
    return LookUp(table, MsgType);
}

std::int32_t SmsLangOf(const std::string& SmsLang) {
    static const CodeEntry table[] = {{"FA", 1}, {"EN", 2}};
    return LookUp(table, SmsLang);
}

std::int32_t SmsStatusOf(const std::string& SmsStatus) {
    static const CodeEntry table[] = {{"Pending", 1},     {"Illegal", 2},  {"Sending", 3},
                                      {"NotApproved", 4}, {"Canceled", 6}, {"Error", 7},
                                      {"NoCredit", 8},    {"NotSent", 9},  {"WaitForSend", 10}};
    return LookUp(table, SmsStatus);
}

}  // namespace kavar::sendsms::soap
