// OAuth client credentials for MCP servers reached over HTTP: the bearer header from the
// configured token, or from a client-credentials token request. The token request is bounded by
// the server's request limit; its URL must be https unless its host is the loopback. The token
// never reaches logs or error texts.
#pragma once

#include <cstdint>
#include <string>

#include "core/mcp/transport/http_common.hpp"
#include "core/records/mcp_config.hpp"

namespace ovrin::code {

// "grant_type=client_credentials&client_id=..&client_secret=..&scope=.." form-encoded.
std::string client_credentials_form(const OAuthConfig& oauth);

rt::Task<Result<TokenResponse, GeneralError>> request_client_credentials_token(
    OAuthConfig oauth, uint64_t timeout_secs, HttpTransportFactory http);

// ("Authorization", "Bearer {token}"). Errors: those of the token request, and "OAuth access
// token is not a valid header value".
rt::Task<Result<http::Header, GeneralError>> resolve_oauth_header(OAuthConfig oauth,
                                                                 uint64_t timeout_secs,
                                                                 HttpTransportFactory http);

}  // namespace ovrin::code
