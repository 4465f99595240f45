// The answers of the methods as the wire spells them: one to_json beside
// each result record's name, so that package logic spells no member.
// Optional fields are written as null, never left out.
#pragma once

#include "ops/audit.h"
#include "ops/health.h"
#include "ops/install.h"
#include "ops/listing.h"
#include "ops/outdated.h"
#include "ops/remove.h"
#include "ops/reports.h"
#include "ops/rollback.h"
#include "ops/verify.h"
#include "change/error_kind.h"

#include <nlohmann/json.hpp>

namespace kestrine {

void to_json(nlohmann::json& j, const AuditResult& a);
void to_json(nlohmann::json& j, const ServiceHealth& s);
void to_json(nlohmann::json& j, const HealthCheckResult& h);
void to_json(nlohmann::json& j, const InstallResult& r);
void to_json(nlohmann::json& j, const PackageInfo& p);
void to_json(nlohmann::json& j, const OutdatedRow& row);
void to_json(nlohmann::json& j, const BundleSize& b);
void to_json(nlohmann::json& j, const InstalledPackageInfo& i);
void to_json(nlohmann::json& j, const RollbackResult& r);
void to_json(nlohmann::json& j, const RemoveResult& r);
void to_json(nlohmann::json& j, const RollbackTarget& t);
void to_json(nlohmann::json& j, const VerifyResult& v);
void to_json(nlohmann::json& j, const RecordBaselineResult& r);
void to_json(nlohmann::json& j, ErrorKind kind);

}  // namespace kestrine
