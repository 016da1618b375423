// One HTTP connection over plain TCP, and the choice of the kind of
// stream for an accepted one.
#include "gateway/web/http_session_impl.h"

template void ServeHttp<PlainStream>(PlainStream, HttpContext*, AdmissionTicket, std::string,
                                     std::string);

std::string AddressText(const asio::ip::address& given) {
    auto address = given;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

std::string EndpointText(const tcp::endpoint& endpoint) {
    const std::string address = AddressText(endpoint.address());
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

void ServeConnection(tcp::socket socket, HttpContext* context, AdmissionTicket ticket) {
    beast::error_code ec;
    const std::string peer = EndpointText(socket.remote_endpoint(ec));
    const std::string local = AddressText(socket.local_endpoint(ec).address());
    if (context->tls) {
        ServeHttp(TlsStream(std::move(socket), *context->tls), context, std::move(ticket), peer,
                  local);
    } else {
        ServeHttp(PlainStream(std::move(socket)), context, std::move(ticket), peer, local);
    }
}
