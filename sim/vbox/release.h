// Which release of the hypervisor tool the stand-in imitates. The texts that
// differ between releases (version line, extension-pack name, disk-info
// layout, error components, guest-log prefix, snapshot headers) ask here.
// Thread safety: a plain value.
#pragma once

#include <string>

struct RELEASE {
    // What `--version` prints (without the newline).
    std::string version_text;
    // The numbers read from its start; a text without them behaves like the
    // default release.
    int major = 7;
    int minor = 0;
    int build = 14;

    // The default release, or the release named by a `version` fault.
    static RELEASE from_text(const std::string& text);
    static RELEASE current();

    // True when this release is major.minor.build or later.
    bool at_least(int maj, int min, int bld = 0) const;
    // "VirtualBoxWrap" from 5.0, "VirtualBox" before; same for every component.
    std::string component(const char* base) const;
    // The product name in texts: "Oracle VirtualBox" from 7.1, else "Oracle VM VirtualBox".
    const char* product() const;
    // "4.2.16" without the revision part.
    std::string number() const;
    // The revision number the version text carries (or a fixed one).
    std::string revision() const;
};
