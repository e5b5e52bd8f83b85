// Container image references as Docker reads them: the reference grammar of
// the registry distribution project ("[domain/]path[:tag][@digest]") and
// Docker's normalisation of short names.
//
//   auto ref = imageref::parseNormalizedNamed("nginx");
//   // ref->domain == "docker.io", ref->path == "library/nginx", no tag
//   imageref::Reference tagged = imageref::tagNameOnly(*ref);  // tag "latest"
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw::imageref {

// Docker Hub as the normalised form names it, and its legacy index name,
// which normalisation turns into the canonical one.
inline constexpr std::string_view defaultDomain = "docker.io";
inline constexpr std::string_view legacyDefaultDomain = "index.docker.io";
// The namespace of one-part Docker Hub names.
inline constexpr std::string_view officialRepoPrefix = "library/";
// The tag a reference without tag or digest gets.
inline constexpr std::string_view defaultTag = "latest";
// The longest repository path the grammar accepts; the domain before it
// does not count.
inline constexpr size_t nameTotalLengthMax = 255;

struct Reference {
  std::string domain;  // registry host with an optional port; "" when the reference names none
  std::string path;    // repository path, e.g. "library/nginx"
  std::string tag;     // "" when absent
  std::string digest;  // "algorithm:hex"; "" when absent

  // domain + "/" + path, or the path alone without a domain.
  std::string name() const;
  // The name, ":" and the tag, "@" and the digest, each when present.
  std::string string() const;
};

// Parses a reference exactly as written; the first path component is a
// domain only when it is a valid host with an optional port.
Expected<Reference> parse(std::string_view text);

// Parses a reference the way the Docker client reads a user's image name:
// a first component without ".", ":" or capitals (and not "localhost") is
// part of a Docker Hub path, the legacy index domain becomes "docker.io",
// and a one-part Docker Hub path gets the "library/" namespace. Repository
// names must be lower case.
Expected<Reference> parseNormalizedNamed(std::string_view text);

// The reference with the default tag added when it has neither tag nor digest.
Reference tagNameOnly(Reference ref);

}  // namespace tw::imageref
