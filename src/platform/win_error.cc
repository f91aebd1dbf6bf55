#include "platform/win_error.h"

namespace platform {

std::string win_error_text(std::uint32_t code) {
  switch (code) {
    case winerr::kSuccess: return "The operation completed successfully.";
    case winerr::kFileNotFound: return "The system cannot find the file specified.";
    case winerr::kAccessDenied: return "Access is denied.";
    case winerr::kInvalidHandle: return "The handle is invalid.";
    case winerr::kInvalidParameter: return "The parameter is incorrect.";
    case winerr::kBrokenPipe: return "The pipe has been ended.";
    case winerr::kCallNotImplemented: return "This function is not supported on this system.";
    case winerr::kInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case winerr::kPipeBusy: return "All pipe instances are busy.";
    case winerr::kMoreData: return "More data is available.";
    case winerr::kNoToken: return "An attempt was made to reference a token that does not exist.";
    case winerr::kInvalidServiceControl: return "The requested control is not valid for this service.";
    case winerr::kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case winerr::kServiceAlreadyRunning: return "An instance of the service is already running.";
    case winerr::kServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled "
             "devices associated with it.";
    case winerr::kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case winerr::kServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case winerr::kServiceNotActive: return "The service has not been started.";
    case winerr::kFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case winerr::kProcessAborted: return "The process terminated unexpectedly.";
    case winerr::kServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case winerr::kServiceExists: return "The specified service already exists.";
    case winerr::kCancelled: return "The operation was canceled by the user.";
    case winerr::kRpcServerUnavailable: return "The RPC server is unavailable.";
    default: return "Error " + std::to_string(code) + ".";
  }
}

}  // namespace platform
