// The binding layer of the package's native modules, in one include.
#pragma once
#include "args.hpp"
#include "arith.hpp"
#include "buffer.hpp"
#include "capi.hpp"
#include "containers.hpp"
#include "convert.hpp"
#include "dispatch.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "klass.hpp"
#include "module.hpp"
#include "ref.hpp"
