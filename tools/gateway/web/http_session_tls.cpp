// One HTTP connection over TLS.
#include "gateway/web/http_session_impl.h"

template void ServeHttp<TlsStream>(TlsStream, HttpContext*, AdmissionTicket, std::string,
                                   std::string);
