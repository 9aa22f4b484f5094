// The client for the EndPoint setting: Kafka for kafka:// and kafkas://, HTTP(S) otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "settings/settings.h"
#include "uploader/http_client.h"
#include "uploader/upload_options.h"

namespace uploader {

// `report` takes the client's own lines (librdkafka's errors); it runs on the thread that calls
// wait(). Throws KafkaConfigError or KafkaEndpointError for a Kafka endpoint that cannot be set
// up (a bad property: librdkafka's message).
std::unique_ptr<HttpClient> make_endpoint_client(const settings::Settings& settings,
                                                 const UploadOptions& options,
                                                 std::function<void(const std::string&)> report);

}  // namespace uploader
