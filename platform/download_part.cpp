#include "platform/download_part.h"

#include "platform/file_writer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>

namespace vxh::download {

namespace {

constexpr long kReceiveBuffer = 256 * 1024;
constexpr const char* kFileChanged = "The file changed on the server during the download";

} // namespace

size_t Part::on_header(char* data, size_t size, size_t count, void* user) {
    auto* part = static_cast<Part*>(user);
    const size_t n = size * count;
    if (part->accepted) {
        // Trailer lines after the body: no data of the file, so they keep no silence from the
        // watch (trickled without end, they held a part whose bytes were all in), nor are they judged.
        return n;
    }
    part->watch.touch();
    if (!part->headers.feed(std::string_view(data, n)) || part->headers.is_intermediate()) {
        return n;
    }
    part->judge_response();
    return part->failure.empty() ? n : 0;
}

// Decides whether the answer's body belongs where the part wants it.
void Part::judge_response() {
    const auto& h = headers;
    Transfer& t = *transfer;
    if (h.status >= 400) {
        failure = http::status_error_text(h.status, h.reason, t.url);
        return;
    }
    const std::uint64_t at = begin + done;
    if (ranged) {
        // With If-Range, a 200 means the file is no longer the one the other parts hold, unless
        // it still names the same version (the server merely stopped serving ranges); a slice
        // must not name another version either (a server that ignores If-Range, or a weak tag,
        // which no request carries).
        const bool changed = h.status == 200 ? t.if_range != nullptr && t.validator.seen_in(h) != t.validator.value
                                             : t.validator.differs_in(h);
        if (changed) {
            failure = kFileChanged;
            failure_ends_download = true;
            return;
        }
        if (h.status == 200) {
            // The server no longer honours Range: go on with one plain stream.
            if (at == 0 && t.adopt_as_stream == nullptr) {
                t.adopt_as_stream = this;
                ranged = false;
                end = t.total > 0 ? std::optional<std::uint64_t>(t.total - 1) : std::nullopt;
                accept();
            } else {
                t.need_single_stream = true;
                failure = "The server stopped serving ranges";
            }
            return;
        }
        if (h.status != 206 || h.range_first != at) {
            failure = fmt::format("The server answered another range than bytes {}- (status {})", at, h.status);
            return;
        }
        if (h.range_total && *h.range_total != t.total) {
            failure = fmt::format("The file changed on the server: {} bytes instead of {}", *h.range_total, t.total);
            failure_ends_download = true;
            return;
        }
    } else {
        if (h.status != 200) {
            failure = fmt::format("Unexpected answer from the server (status {})", h.status);
            return;
        }
        if (t.total > 0 && h.content_length && *h.content_length != t.total) {
            failure = fmt::format("The file changed on the server: {} bytes instead of {}", *h.content_length, t.total);
            failure_ends_download = true;
            return;
        }
    }
    accept();
}

void Part::accept() {
    accepted = true;
    transfer->accepted();
}

size_t Part::on_body(char* data, size_t size, size_t count, void* user) {
    return static_cast<Part*>(user)->write_body(data, size * count);
}

size_t Part::write_body(const char* data, size_t n) {
    watch.touch();
    if (!accepted || !failure.empty()) {
        return CURL_WRITEFUNC_ERROR;
    }
    size_t take = n;
    const std::uint64_t at = begin + done;
    if (end) {
        const std::uint64_t room = *end + 1 - at;
        if (n > room) {
            take = static_cast<size_t>(room);
            failure = "The server sent more data than asked for";
        }
    }
    size_t written = 0;
    if (auto problem = transfer->file->write_at(data, take, at, written)) {
        failure = std::move(*problem);
        failure_ends_download = true;
    }
    done += written;
    *transfer->downloaded += written;
    return failure.empty() ? n : CURL_WRITEFUNC_ERROR;
}

std::optional<std::string> Part::launch() {
    Transfer& t = *transfer;
    retry_at.reset();
    if (has_all_bytes()) {
        complete = true; // a pause cut its answer after the last byte
        return std::nullopt;
    }
    furthest = std::max(furthest, done);
    if (!ranged && done > 0) {
        // A plain stream cannot continue: it starts again from the first byte.
        *t.downloaded -= done;
        done = 0;
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        return "libcurl could not create a handle";
    }
    CURL* h = handle.get();
    errbuf[0] = '\0';
    headers = ResponseHeaders{};
    accepted = false;
    failure.clear();
    failure_ends_download = false;
    held = false;
    watch.timeout = t.timeout;
    set_get_options(h, t.url, t.timeout, errbuf); // no Accept-Encoding: ranges count bytes of the file itself
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    if (ranged) {
        const std::string range = fmt::format("{}-{}", begin + done, *end);
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str()); // libcurl copies the text
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.if_range);
    }
    install_data_watch(h, &watch, false);
    restart_answer_bound();
    if (curl_multi_add_handle(t.multi, h) != CURLM_OK) {
        return "libcurl could not add a transfer";
    }
    easy = handle.release();
    return std::nullopt;
}

void Part::drop_attempt() {
    if (easy != nullptr) {
        curl_multi_remove_handle(transfer->multi, easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    held = false;
}

std::optional<Failure> Part::result_of(CURLcode rc) {
    Failure f;
    if (!failure.empty()) {
        f.why = failure;
        if (headers.status >= 400) {
            f.status = headers.status;
        }
    } else if (rc != CURLE_OK) {
        f.why = curl_error_text(rc, errbuf);
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            f.kind = http::ErrorKind::timeout;
        }
    } else if (!accepted) {
        f.why = "The server sent no usable answer";
    } else if (!finished()) {
        f.why = fmt::format("The connection closed after {} of {} bytes", done, *end + 1 - begin);
    } else {
        complete = true;
        return std::nullopt;
    }
    return f;
}

bool Part::fails_download(const Failure& f, bool first, bool download_started) {
    const Transfer& t = *transfer;
    if (t.need_single_stream && this != t.adopt_as_stream) {
        return false; // the part is given up: one stream takes over the whole transfer
    }
    if (has_all_bytes() && !failure_ends_download) {
        complete = true;
        return false;
    }
    if (failure_ends_download || (first && index == 0 && !download_started)) {
        return true;
    }
    if (done > furthest) {
        furthest = done;
        failures = 0; // it got further than ever: give it its attempts back
    }
    ++failures;
    if (failures > t.options.part_retries) {
        return true;
    }
    spdlog::warn("Download part {} failed ({}); trying again from byte {}", index, f.why, ranged ? begin + done : 0);
    retry_at = Clock::now() + t.options.retry_delay;
    return false;
}

} // namespace vxh::download
