#pragma once
// The telemetry client: install id and configuration, event capture, exception and
// panic reports.
#include "telemetry/config.h"
#include "telemetry/event.h"
#include "telemetry/exception.h"
#include "telemetry/panic_report.h"
#include "telemetry/payload.h"
#include "telemetry/sender.h"
#include "telemetry/signature.h"
