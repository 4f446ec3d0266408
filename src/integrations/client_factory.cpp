#include "integrations/client_factory.h"

#include <stdexcept>
#include <string>

#include "integrations/service_table.h"
#include "integrations/target.h"

namespace talvex {
namespace {

std::unique_ptr<NotificationClient> build(const Record& target, bool checked, bool for_failures) {
  const Service* service = target_service(target);
  if (!service) return nullptr;
  FieldValues values;
  for (const ServiceField& field : service->fields) {
    std::optional<std::string> value = target_field(target, field.key);
    if (checked && field.required && (!value || value->empty())) return nullptr;
    if (!checked && !value && service->refuses_absent)
      throw std::invalid_argument(std::string(field.key) + " is missing");
    values.insert_or_assign(std::string(field.key), value.value_or(""));
  }
  for (const ServiceField& option : service->options)
    values.insert_or_assign(std::string(option.key), target_field(target, option.key).value_or(""));
  return service->make(values, target_urgency(*service, target, for_failures));
}

}  // namespace

std::unique_ptr<NotificationClient> make_client(const Record& target, bool for_failures) {
  return build(target, true, for_failures);
}

std::unique_ptr<NotificationClient> make_client_unchecked(const Record& target) {
  return build(target, false, false);
}

}  // namespace talvex
