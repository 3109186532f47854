#pragma once

// The extra CA certificates of a local run (VELTRA_EXTRA_CA_FILE) as trust anchors where the TLS
// backend cannot take them: Windows' chain engine under Wine does not search the CA store that Qt
// adds to the chain, and reports the issuer as missing. A peer vouched for by an extra CA gets its
// missing-anchor errors ignored, and nothing else; with no extra CAs (every user's build) nothing is.

#include <QList>
#include <QSslCertificate>
#include <QSslError>

namespace veltra {

// True when every error is one that a missing trust anchor explains (an unknown issuer, an
// untrusted root) and the chain's last certificate is one of the CAs or is issued and signed by one
// of them (checked with libcrypto). Host name, validity and signature errors are never excused.
bool extraCaVouchesFor(const QList<QSslCertificate>& chain, const QList<QSslError>& errors,
                       const QList<QSslCertificate>& extraCas);

}  // namespace veltra
