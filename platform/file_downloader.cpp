#include "platform/file_downloader.h"

#include <stdexcept>

namespace vxh {

namespace {

constexpr DownloadStatus kAll[] = {DownloadStatus::ready, DownloadStatus::downloading, DownloadStatus::paused,
                                   DownloadStatus::combining, DownloadStatus::finished};

} // namespace

const char* download_status_text(DownloadStatus status) {
    switch (status) {
    case DownloadStatus::ready:
        return "ready";
    case DownloadStatus::downloading:
        return "downloading";
    case DownloadStatus::paused:
        return "paused";
    case DownloadStatus::combining:
        return "combining";
    case DownloadStatus::finished:
        return "finished";
    }
    return "finished";
}

DownloadStatus download_status_of(std::string_view text) {
    for (const DownloadStatus status : kAll) {
        if (text == download_status_text(status)) {
            return status;
        }
    }
    throw std::invalid_argument("Unknown download status: " + std::string(text));
}

DownloadStatus FileDownloader::state() const {
    return download_status_of(status());
}

} // namespace vxh
