#include "internal/connector/path_confine.h"

#include <gtest/gtest.h>

namespace connector {
namespace {

using Segments = std::vector<std::string>;

TEST(NormalizeWindowsPath, AcceptsAbsoluteDriveAndUNCPaths) {
  const struct {
    std::string in;
    std::string prefix;
    Segments folded;
    Segments written;
  } cases[] = {
      // one folder, written in many ways
      {"D:\\Images", "d:", {"images"}, {"Images"}},
      {"d:/images/", "d:", {"images"}, {"images"}},
      {"D:\\\\Images\\.\\", "d:", {"images"}, {"Images"}},
      {"  D:\\Images  ", "d:", {"images"}, {"Images"}},
      {"\t\u00a0D:\\Images\n", "d:", {"images"}, {"Images"}},
      {"D:/Images\\2024//x/./y", "d:", {"images", "2024", "x", "y"}, {"Images", "2024", "x", "y"}},
      // UNC
      {"\\\\server\\share\\photos\\p1.png", "\\\\", {"server", "share", "photos", "p1.png"},
       {"server", "share", "photos", "p1.png"}},
      {"//Server/Share", "\\\\", {"server", "share"}, {"Server", "Share"}},
      {"\\\\\\x", "\\\\", {"x"}, {"x"}},
      // names Windows keeps as they are
      {"C:\\a b\\.hidden\\x.y.z", "c:", {"a b", ".hidden", "x.y.z"}, {"a b", ".hidden", "x.y.z"}},
      {"C:\\ leading", "c:", {" leading"}, {" leading"}},
      // non-ASCII names are lower-cased by the Unicode mapping
      {"C:\\Bilder\\ÄRZTE\\Ö.jpg", "c:", {"bilder", "ärzte", "ö.jpg"}, {"Bilder", "ÄRZTE", "Ö.jpg"}},
      {"C:\\ΣΟΦΙΑ\\ДОКТОР", "c:", {"σοφια", "доктор"}, {"ΣΟΦΙΑ", "ДОКТОР"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const WindowsPath p = normalizeWindowsPath(c.in);
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.prefix, c.prefix);
    EXPECT_EQ(p.folded, c.folded);
    EXPECT_EQ(p.segments, c.written);
  }
}

TEST(NormalizeWindowsPath, RefusesEverythingElse) {
  const std::string cases[] = {
      // empty, roots alone, relative and drive-relative
      "", "   ", "C:\\", "C:/", "\\\\", "\\\\\\", "C:", "C:Images", "Images\\2024", "\\Images",
      "/Images", "1:\\x", "CD:\\x", ".\\x",
      // parent steps anywhere, even those that would stay inside
      "C:\\Images\\..", "C:\\Images\\..\\Images\\a.jpg", "C:\\..\\Images", "\\\\srv\\..\\x",
      // characters Windows reinterprets
      "C:\\Images\\a.jpg:stream", "C:\\Images\\*.jpg", "C:\\Images\\a?.jpg", "C:\\Images\\\"a\".jpg",
      "C:\\Images\\<a>.jpg", "C:\\Images\\a>b", "C:\\Images\\a|b", "\\\\?\\C:\\Images\\a.jpg",
      "\\\\.\\C:\\x",
      // names Windows would change by dropping trailing dots and spaces
      "C:\\Images.\\a.jpg", "C:\\Images \\a.jpg", "C:\\Images\\a.jpg.", "C:\\Images\\...",
      "C:\\Images\\a.jpg .",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    const WindowsPath p = normalizeWindowsPath(c);
    EXPECT_FALSE(p.valid);
    EXPECT_TRUE(p.prefix.empty());
    EXPECT_TRUE(p.folded.empty());
    EXPECT_TRUE(p.segments.empty());
  }
}

TEST(ConfinedSubPath, OnlyStrictlyBelowTheRoot) {
  const struct {
    std::string root;
    std::string target;
    std::string below;  // empty: an error is expected
    std::string_view error;
  } cases[] = {
      // inside, whatever the letter case and separators
      {"C:\\Images", "C:\\Images\\a\\b.jpg", "a\\b.jpg", {}},
      {"C:\\Images", "C:\\IMAGES\\A\\B.JPG", "A\\B.JPG", {}},
      {"C:\\Images", "c:/images/a/b.jpg", "a\\b.jpg", {}},
      {"c:\\images\\", "  C:\\Images\\\\x.png ", "x.png", {}},
      {"c:\\bilder\\ärzte", "C:\\Bilder\\ÄRZTE\\Ö.jpg", "Ö.jpg", {}},
      {"\\\\srv\\share\\photos", "//SRV/Share/Photos/p/1.png", "p\\1.png", {}},
      // the root itself, above it, or beside it
      {"C:\\Images", "C:\\Images2\\b.jpg", "", kPathOutsideImagesRoot},
      {"C:\\Images", "C:\\Images", "", kPathOutsideImagesRoot},
      {"C:\\Images", "C:\\images\\", "", kPathOutsideImagesRoot},
      {"C:\\Images\\a", "C:\\Images\\b.jpg", "", kPathOutsideImagesRoot},
      {"C:\\Images", "D:\\Images\\b.jpg", "", kPathOutsideImagesRoot},
      {"C:\\Images\\ärzte", "C:\\Images\\arzte\\x.jpg", "", kPathOutsideImagesRoot},
      // UNC against drive and the reverse
      {"C:\\Images", "\\\\C\\Images\\b.jpg", "", kPathOutsideImagesRoot},
      {"\\\\srv\\share", "C:\\srv\\share\\b.jpg", "", kPathOutsideImagesRoot},
      // a target that is not a valid path
      {"C:\\Images", "C:\\", "", kPathNotValidImagePath},
      {"C:\\Images", "C:\\Images\\..\\Images\\a.jpg", "", kPathNotValidImagePath},
      {"C:\\Images", "C:Images\\a.jpg", "", kPathNotValidImagePath},
      {"C:\\Images", "C:\\Images\\a.jpg:secret", "", kPathNotValidImagePath},
      {"C:\\Images", "", "", kPathNotValidImagePath},
      // an empty or invalid root, whatever the target
      {"", "C:\\Images\\a.jpg", "", kImagesRootNotConfigured},
      {"   ", "", "", kImagesRootNotConfigured},
      {"Images", "C:\\Images\\a.jpg", "", kImagesRootNotConfigured},
      {"C:\\", "C:\\a.jpg", "", kImagesRootNotConfigured},
      {"C:\\Images\\..", "garbage", "", kImagesRootNotConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.target);
    const auto got = confinedSubPath(c.root, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.below);
      EXPECT_TRUE(isUnderImagesRoot(c.root, c.target));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(isImagesRootNotConfigured(got.error()), c.error == kImagesRootNotConfigured);
      EXPECT_FALSE(isUnderImagesRoot(c.root, c.target));
    }
  }
}

TEST(MaskPathForLog, ShowsOnlyKindAndDepth) {
  const struct {
    std::string path;
    std::string masked;
  } cases[] = {
      {"\\\\server\\share\\photos\\p1.png", "unc depth=4"},
      {"C:\\Images\\Patients\\Smith\\1.jpg", "drive depth=4"},
      {"d:/x", "drive depth=1"},
      {"C:\\Images\\..\\Secret\\a.jpg", "unparseable"},
      {"C:\\", "unparseable"},
      {"not a path at all", "unparseable"},
      {"", "unparseable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(maskPathForLog(c.path), c.masked);
  }
}

}  // namespace
}  // namespace connector
