#pragma once

namespace veltra {

// Ends the pooled connections of every live HttpClient, and the network threads that hold them,
// while the application object still exists. Left to the end of the process, they close after it
// and Qt logs "QObject::connect(QObject, Unknown): invalid nullptr parameter" from the TLS layer.
void closeAllHttpConnections();

}  // namespace veltra
