#pragma once
// What the Job Declaration supervisor publishes to the SV2 sessions: its
// whole status. Work selection is on while Job Declaration is enabled; the
// custom-job candidate is the one to declare once it is ready, which the
// session hands on to the declaring code without looking inside.

#include <brovand_stratum/v2/jd.hpp>
