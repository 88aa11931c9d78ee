#include "internal/connector/server.h"

// Patient photos from the configured images folder. The request names a file by its Windows path;
// it is served only when that path lies inside the images folder both as written and after every
// link was resolved, names an image of an accepted type, and is a plain file of sensible size.
// Refusals show the path in the log and the journal only as its kind and depth.

#include <array>

#include "internal/connector/path_confine.h"
#include "internal/connector/photo_fs.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

constexpr int64_t kMaxPhotoBytes = 10'485'760;  // 10 MiB

constexpr std::array<std::string_view, 6> kPhotoExtensions = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"};

// From the last dot after the last separator, lower-cased; "" when the name has no dot.
std::string photoExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos && sep > dot) return "";
  return ToLowerUnicode(path.substr(dot));
}

bool isAcceptedPhotoType(std::string_view ext) {
  for (const std::string_view accepted : kPhotoExtensions) {
    if (ext == accepted) return true;
  }
  return false;
}

// The registered type when the system has one; otherwise the standard one, and image/jpeg for
// anything without a standard type (".bmp" included).
std::string photoMediaType(const std::string& ext) {
  if (auto registered = registeredContentType(ext)) return *registered;
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

void respondError(ServerResponse& w, int status, std::string_view text) { respondJSON(w, status, errorBody(text)); }

}  // namespace

Status CheckImagesRootForService(std::string_view imagesRoot) {
  const auto problem = imagesFolderProblemFor(imagesRoot);
  if (!problem) return Ok();
  constexpr std::string_view useUNC =
      "use a UNC path (\\\\server\\share\\folder) that the computer account can read";
  if (problem->drive) {
    return Failf(
        "imagesRoot is on a drive the background service cannot use ({}): the service runs as the computer's "
        "system account, which has no drives mapped at a user's logon; {}",
        problem->reason, useUNC);
  }
  if (problem->share) {
    return Failf(
        "imagesRoot cannot be opened by the background service ({}): the service runs as the computer's system "
        "account, which reaches other computers' shares as the computer account; {}",
        problem->reason, useUNC);
  }
  // A folder of this computer: what the share advice is about does not come into it.
  if (problem->missing) return Fail("imagesRoot does not exist on this computer");
  return Failf("imagesRoot cannot be opened by the background service ({})", problem->reason);
}

void ManagementServer::handlePatientPhoto(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "GET") return respondError(w, 405, "Method not allowed");
  const std::string requested = TrimSpace(r.Query("filePath").value_or(""));
  if (requested.empty()) return respondError(w, 400, "A filePath is required");

  const std::string root = ImagesRoot();  // the lock is held for this read only

  // Text checks first: a refused request costs no disk access.
  if (auto below = confinedSubPath(root, requested); !below) {
    if (isImagesRootNotConfigured(below.error())) {
      state.addEvent("WARN", "patient-photo denied: images root not provisioned", &logger);
      return respondError(w, 409, "Images root not provisioned");
    }
    state.addEvent("WARN",
                   "patient-photo denied (" + below.error().message() + "): " + maskPathForLog(requested),
                   &logger);
    return respondError(w, 403, "Path is not permitted");
  }
  const std::string ext = photoExtension(requested);
  if (!isAcceptedPhotoType(ext)) return respondError(w, 415, "Unsupported image type");

  // Again on the real locations, so that a link or junction inside the folder that leads out of it
  // is refused.
  auto realPath = resolveWindowsPath(requested);
  if (!realPath) return respondError(w, 404, "Photo not found");
  auto realRoot = resolveWindowsPath(root);
  if (!realRoot) {
    state.addEvent("WARN", "patient-photo: images root unresolved", &logger);
    return respondError(w, 404, "Photo not found");
  }
  if (!isUnderImagesRoot(*realRoot, *realPath)) {
    state.addEvent("WARN", "patient-photo denied (symlink escape): " + maskPathForLog(requested), &logger);
    return respondError(w, 403, "Path is not permitted");
  }

  auto entry = statResolvedPath(*realPath);
  if (!entry || !entry->regular) return respondError(w, 404, "Photo not found");
  auto validSize = [](int64_t size) { return size > 0 && size <= kMaxPhotoBytes; };
  if (!validSize(entry->size)) return respondError(w, 413, "Photo size is invalid");

  // The file that was checked is the one read: the open refuses links, and the length sent is the
  // open file's own.
  auto photo = openResolvedPhoto(*realPath);
  if (!photo) return respondError(w, 404, "Photo not found");
  if (!validSize(photo->size)) return respondError(w, 413, "Photo size is invalid");

  w.status = 200;
  w.headers.clear();
  w.body.clear();
  w.SetHeader("Cache-Control", "private, no-store");
  w.SetHeader("Content-Type", photoMediaType(ext));
  w.SetHeader("Content-Length", std::to_string(photo->size));
  w.file = ServerResponse::FileBody{photo->file, photo->size};
}

}  // namespace connector
