// Searching an authorized_keys file for an offered public key.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

struct ssh_key_struct;

namespace ow::sshserver {

// The public key of one authorized_keys line ("[options] type base64 [comment]"),
// as its wire-format blob; "ssh: no key found" when the line holds none.
Result<std::string> ParseAuthorizedKey(std::string_view line);

// Reads the authorized_keys file open on `fd` line by line (lines of up to
// 64 KiB; reading stops at a longer one or at a read error), skipping blank
// lines and comments. True for the first entry whose key equals `key`; a line
// without a key fails with "while parsing authorized_keys: %s", and a file
// without the key with "public key not found in authorized_keys".
Result<bool> hasAuthorizedKey(int fd, ssh_key_struct* key);

}  // namespace ow::sshserver
