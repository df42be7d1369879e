/*
 * Checks how an update manifest's JSON becomes a version, optional notes and date, and the one
 * package meant for a platform. The first test reads the two accepted shapes, a table of platforms
 * and a single package at the top level. The second feeds texts that must be refused and compares
 * the beginning of each error. Nothing is downloaded or verified here: addresses and signatures
 * are plain strings.
 */
#include "platform/updater/update_manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto::updater {
namespace {

TEST(UpdateManifest, ThePlatformsEntryOrTheTopLevelPackage) {
  // The entry under "platforms" wins over the top-level address and signature, and the unknown
  // "extra" field does no harm.
  auto full = read_update_manifest(R"({
    "version": "0.2.2", "notes": "Corrections", "pub_date": "2026-12-16T10:00:00Z",
    "platforms": {
      "windows-x86_64": {"url": "https://x.example/win.exe", "signature": "d2lu"},
      "linux-x86_64": {"url": "https://x.example/velto-drive", "signature": "bGludXg="}
    },
    "url": "https://x.example/ignored", "signature": "aWdub3JlZA==", "extra": [1, 2]
  })",
                                   "linux-x86_64");
  ASSERT_TRUE(full) << full.error().chain_text();
  EXPECT_EQ(full->version.text(), "0.2.2");
  EXPECT_EQ(full->notes, "Corrections");
  EXPECT_EQ(full->pub_date, "2026-12-16T10:00:00Z");
  EXPECT_EQ(full->package.url, "https://x.example/velto-drive");
  // The signature stays in base64, exactly as the manifest has it.
  EXPECT_EQ(full->package.signature, "bGludXg=");

  // Without "platforms" the top-level package is used. A null "notes" and an absent "pub_date"
  // both come out as no value.
  auto single = read_update_manifest(
      R"({"version": "1.0.0-rc.1", "notes": null, "url": "https://x.example/p", "signature": "cw=="})",
      "linux-x86_64");
  ASSERT_TRUE(single) << single.error().chain_text();
  EXPECT_EQ(single->version.text(), "1.0.0-rc.1");
  EXPECT_EQ(single->notes, std::nullopt);
  EXPECT_EQ(single->pub_date, std::nullopt);
  EXPECT_EQ(single->package.url, "https://x.example/p");
}

TEST(UpdateManifest, WhatCannotBeReadIsRefusedWithItsCause) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string unreadable = "Manifeste de mise à jour illisible: ";
  // A repeated "version" is refused rather than letting one of the two win. A malformed
  // "platforms" is refused even with a usable top-level package beside it. A manifest that reads
  // well but offers nothing for the platform gets a message of its own, without the "illisible"
  // prefix.
  const Case cases[] = {
      {"<html>503</html>", unreadable},
      {"", unreadable},
      {R"(["0.2.2"])", unreadable + "type invalide pour le manifeste : tableau, un objet attendu"},
      {R"({"url": "https://x/p", "signature": "cw=="})", unreadable},
      {R"({"version": 22, "url": "https://x/p", "signature": "cw=="})", unreadable},
      {R"({"version": "0.2", "url": "https://x/p", "signature": "cw=="})",
       unreadable + "version illisible : « 0.2 »"},
      {R"({"version": "0.2.2", "version": "0.2.0", "url": "https://x/p", "signature": "cw=="})",
       unreadable},
      {R"({"version": "0.2.2", "notes": 5, "url": "https://x/p", "signature": "cw=="})",
       unreadable},
      {R"({"version": "0.2.2", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
       "Manifeste de mise à jour sans paquet pour linux-x86_64"},
      {R"({"version": "0.2.2", "platforms": [], "url": "https://x/p", "signature": "cw=="})",
       unreadable + "type invalide pour « platforms » : tableau, un objet attendu"},
      {R"({"version": "0.2.2", "platforms": {"linux-x86_64": "https://x/p"}})",
       unreadable + "type invalide pour « platforms.linux-x86_64 » : chaîne, un objet attendu"},
      {R"({"version": "0.2.2", "platforms": {"linux-x86_64": {"url": "https://x/p"}}})",
       unreadable},
      {R"({"version": "0.2.2", "url": "https://x/p"})", unreadable},
      {R"({"version": "0.2.2", "url": null, "signature": "cw=="})", unreadable},
  };
  for (const Case& c : cases) {
    auto manifest = read_update_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(manifest) << c.text;
    // Only the beginning is compared: where a case gives just the prefix, the rest of the chain is
    // left open.
    EXPECT_TRUE(manifest.error().chain_text().starts_with(c.error))
        << c.text << "\n"
        << manifest.error().chain_text();
  }
}

}  // namespace
}  // namespace velto::updater
