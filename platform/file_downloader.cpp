/*
 * Converts DownloadStatus values to and from their texts through one shared table, and gives
 * FileDownloader a default typed state() by parsing its status() text.
 */
#include "platform/file_downloader.h"

#include "platform/named_values.h"

#include <stdexcept>

namespace vxh {

namespace {

constexpr Named<DownloadStatus> kStatusTexts[] = {
    {DownloadStatus::ready, "ready"},       {DownloadStatus::downloading, "downloading"},
    {DownloadStatus::paused, "paused"},     {DownloadStatus::combining, "combining"},
    {DownloadStatus::finished, "finished"},
};

} // namespace

const char* download_status_text(DownloadStatus status) {
    return text_of(kStatusTexts, status);
}

DownloadStatus download_status_of(std::string_view text) {
    if (const auto status = value_named(kStatusTexts, text)) {
        return *status;
    }
    throw std::invalid_argument("Unknown download status: " + std::string(text));
}

DownloadStatus FileDownloader::state() const {
    // Any status() text outside the table makes this throw std::invalid_argument rather than
    // return a status.
    return download_status_of(status());
}

} // namespace vxh
