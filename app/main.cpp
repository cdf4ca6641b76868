#include <string>

#include "localisation/i18n.h"
#include "platform/console.h"

int main() {
  vantrel::print_stdout("🚀 Starting Vantrel...");
  vantrel::print_stdout("🌍 Language: " + vantrel::current_language());
  return 0;
}
