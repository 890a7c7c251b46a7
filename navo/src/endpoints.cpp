#include "endpoints.hpp"

#include <sys/stat.h>

#include "local_listeners.hpp"
#include "platform/host_identity.hpp"

namespace navo::detail {

namespace {

const char* file_name(outlet_socket socket) {
  return socket == outlet_socket::data ? "/data" : "/service";
}

}  // namespace

std::string ipc_endpoint(const std::string& dir, outlet_socket socket) {
  return "ipc://" + dir + file_name(socket);
}

bool reach_by_ipc(const stream_info_impl& info) {
  if (info.version < ipc_protocol_version || info.ipc_dir.empty() || info.host_id.empty() ||
      info.host_id != host_identity()) {
    return false;
  }
  // A process in another mount namespace (a container sharing the network) may not see the
  // directory; then tcp it is.
  struct stat st {};
  return ::stat((info.ipc_dir + file_name(outlet_socket::service)).c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode) && room_for_local_connections();
}

std::string connect_endpoint(const stream_info_impl& info, outlet_socket socket) {
  if (reach_by_ipc(info)) return ipc_endpoint(info.ipc_dir, socket);
  return "tcp://" + info.address + ":" +
         std::to_string(socket == outlet_socket::data ? info.data_port : info.service_port);
}

}  // namespace navo::detail
