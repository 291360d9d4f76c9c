#include "platform/http/client.hpp"

namespace mirrowlane::platform::http {

Result<Client> Client::create(ClientSettings settings) {
    Client client;
    client.settings_ = settings;
    return client;
}

}  // namespace mirrowlane::platform::http
