#pragma once

// The extra CA certificates of a local run (VELTRA_EXTRA_CA_FILE) as trust anchors where the TLS
// backend cannot take them: Windows' chain engine under Wine does not search the CA store that Qt
// adds to the chain, and reports the issuer as missing. A peer whose chain verifies up to an
// extra CA gets its missing-anchor errors ignored, and nothing else; with no extra CAs (every
// user's build) nothing is.

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

namespace veltra {

// True when every error is one that a missing trust anchor explains (an unknown issuer, an
// untrusted root) and the peer's chain verifies with libcrypto, the extra CAs as its only anchors
// and the certificates the peer sent after its own as the only intermediates: signatures,
// validity, the server purpose and `hostName` (a name or an IP address) all checked.
bool extraCaVouchesFor(const QList<QSslCertificate>& chain, const QList<QSslError>& errors,
                       const QList<QSslCertificate>& extraCas, const QString& hostName);

}  // namespace veltra
