// Compose documents: the project `docker compose config` prints, and the
// deployment's compose file as the service commands read it.
#include "app/docker/docker_compose.h"
#include "app/service/compose/compose_deployment.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)parseComposeProject(input);
  const std::string content(input);
  (void)parseDockerComposeHealthCheckTargets(content);
  (void)parseDockerComposeServicePorts(content);
  auto bindings = parseDockerComposePortBindings(content);
  (void)dockerComposeHostPortForContainerPort(bindings, "5443");
  (void)parseComposeArgs(fuzz::words(input));
  return 0;
}
