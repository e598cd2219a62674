// The module statements: the outside modules bound in the namespace, the
// unit constants from lal, and the coefficient dictionaries read from the
// package's data files. Every name is looked up in the namespace when it is
// used, as the statements
//     F_fit_coeff[(int(l), int(m), int(n))] = [T['f1'][i], T['f2'][i], T['f3'][i]]
// of a module body would.
#include <initializer_list>

#include "setup/setup.hpp"
#include "waveform.hpp"

namespace tavlin {

// Runs once at start-up, in an order the later steps rely on: imports binds np, lal and
// import_datafile_path, unit_constants reads lal into the three doubles, and four block calls fill
// the eight dictionaries. Each block makes two new dictionaries, reads one text table into the
// namespace and hands two RowSpecs to fill, which stores one list per row under its (l, m, n) key.
// Failures travel up as an empty Ref or -1 with the Python exception set.
double MPC_SI = 0.0;
// The solar mass as a length over one megaparsec, about 1477 m / 3.086e22 m = 4.79e-20.
// Multiplying it by a mass in solar masses over a distance in Mpc gives a pure number.
double mass_dist_units_conversion = 0.0;
double MTSUN_SI = 0.0;

PyObject* F_fit_coeff = nullptr;
PyObject* q_fit_coeff = nullptr;
PyObject* F_KN_fit_coeff = nullptr;
PyObject* q_KN_fit_coeff = nullptr;
PyObject* f_ParSpec_coeff = nullptr;
PyObject* tau_ParSpec_coeff = nullptr;
PyObject* f_ParSpec_coeff_high_spin = nullptr;
PyObject* tau_ParSpec_coeff_high_spin = nullptr;

namespace {

using pyl::Ref;

// An empty value means that the call producing it failed, so callers can nest that call here and
// test only the result.
int bind(const char* name, const Ref& value) { return value ? PyDict_SetItemString(ns, name, value.get()) : -1; }

Ref global(const char* name) {
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  return n ? pyl::lookup(ns, n.get()) : Ref();
}

// from `module` import each name of `names`, bound under `bindings`
// (the same names unless given); the fromlist is all the names at once.
int bind_from(const char* module, std::initializer_list<const char*> names,
              std::initializer_list<const char*> bindings = {}) {
  Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!fromlist) return -1;
  Py_ssize_t k = 0;
  for (const char* n : names) {
    PyObject* text = PyUnicode_FromString(n);
    if (!text) return -1;
    // The tuple takes over the reference, which is why text is not held in a Ref.
    PyTuple_SET_ITEM(fromlist.get(), k++, text);
  }
  Ref from = pyl::import(ns, module, fromlist.get());
  if (!from) return -1;
  // When given, bindings must be as long as names, since both are walked in step: "factorial" of
  // math is bound as "fact".
  const char* const* binding = bindings.size() ? bindings.begin() : names.begin();
  for (const char* n : names)
    if (bind(*binding++, pyl::import_from(from.get(), n)) < 0) return -1;
  return 0;
}

int imports() {
  // The || chain keeps the imports in this order and stops at the first failure; names bound
  // before it stay in the namespace.
  if (bind("np", pyl::import(ns, "numpy")) < 0 || bind("os", pyl::import(ns, "os")) < 0 ||
      bind("scipy", pyl::import(ns, "scipy")) < 0 || bind_from("math", {"factorial"}, {"fact"}) < 0 ||
      bind("lalsim", pyl::import(ns, "lalsimulation")) < 0 || bind("lal", pyl::import(ns, "lal")) < 0 ||
      bind_from("Tavlin", {"NR_amp"}) < 0 ||
      bind_from("Tavlin.utils", {"resize_time_series", "import_datafile_path"}) < 0)
    return -1;
  return bind("pykerr", pyl::import(ns, "pykerr"));
}

Ref lal_constant(const char* name) {
  Ref lal = global("lal");
  return lal ? Ref::steal(PyObject_GetAttrString(lal.get(), name)) : Ref();
}

bool as_double(const Ref& v, double& out) { return v && pyl::to_double(v.get(), out); }

int unit_constants() {
  // MPC_SI = lal.PC_SI * 1e6
  Ref pc = lal_constant("PC_SI");
  Ref million = Ref::steal(PyFloat_FromDouble(1e6));
  // MPC_SI is stored here first because the next constant divides by it.
  if (!pc || !million || !as_double(Ref::steal(PyNumber_Multiply(pc.get(), million.get())), MPC_SI)) return -1;
  // mass_dist_units_conversion = lal.MSUN_SI * lal.G_SI / (MPC_SI * lal.C_SI**2)
  Ref msun = lal_constant("MSUN_SI");
  // Each lal lookup waits for the step before it, so an error leaves the rest of the chain empty.
  Ref g = msun ? lal_constant("G_SI") : Ref();
  Ref p = g ? Ref::steal(PyNumber_Multiply(msun.get(), g.get())) : Ref();
  Ref c = p ? lal_constant("C_SI") : Ref();
  Ref two = Ref::steal(PyLong_FromLong(2));
  Ref s = c && two ? Ref::steal(PyNumber_Power(c.get(), two.get(), Py_None)) : Ref();
  Ref mpc = Ref::steal(PyFloat_FromDouble(MPC_SI));
  Ref d = s && mpc ? Ref::steal(PyNumber_Multiply(mpc.get(), s.get())) : Ref();
  // A filled d implies a filled p, since c is read only once p exists; testing d covers both.
  if (!d || !as_double(Ref::steal(PyNumber_TrueDivide(p.get(), d.get())), mass_dist_units_conversion)) return -1;
  return as_double(lal_constant("MTSUN_SI"), MTSUN_SI) ? 0 : -1;
}

// np.genfromtxt(import_datafile_path(path), names=True), bound as `table`.
int read_table(const char* table, const char* path) {
  Ref np = global("np");
  Ref reader = np ? Ref::steal(PyObject_GetAttrString(np.get(), "genfromtxt")) : Ref();
  Ref resolve = reader ? global("import_datafile_path") : Ref();
  Ref file = resolve ? Ref::steal(PyObject_CallFunction(resolve.get(), "s", path)) : Ref();
  if (!file) return -1;
  Ref args = Ref::steal(PyTuple_Pack(1, file.get()));
  // names=True makes genfromtxt take the column names from the file's first line, which lets cell
  // select columns by name.
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "names", Py_True));
  if (!args || !kwargs) return -1;
  return bind(table, Ref::steal(PyObject_Call(reader.get(), args.get(), kwargs.get())));
}

// table[column][i]
Ref cell(const char* table, PyObject* column, PyObject* i) {
  Ref t = global(table);
  Ref col = t ? Ref::steal(PyObject_GetItem(t.get(), column)) : Ref();
  return col ? Ref::steal(PyObject_GetItem(col.get(), i)) : Ref();
}

Ref mode_key(const char* table, PyObject* i) {
  Ref key = Ref::steal(PyTuple_New(3));
  if (!key) return Ref();
  const char* index_columns[] = {"l", "m", "n"};
  for (Py_ssize_t k = 0; k < 3; ++k) {
    Ref column = Ref::steal(PyUnicode_FromString(index_columns[k]));
    Ref v = column ? cell(table, column.get(), i) : Ref();
    // genfromtxt reads floats by default, so 2.0 becomes the int 2 and the keys are tuples such as
    // (2, 2, 0).
    Ref as_int = v ? Ref::steal(PyNumber_Long(v.get())) : Ref();
    if (!as_int) return Ref();
    PyTuple_SET_ITEM(key.get(), k, as_int.release());
  }
  return key;
}

// The list [table[c][i] for c in columns]; columns "w{}"/"t{}" come from a
// format with 0..order (order read from the namespace), others are named.
Ref row_list(const char* table, PyObject* i, const char* const* names, const char* format, const char* order) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return Ref();
  Py_ssize_t count = 0;
  if (format) {
    Ref o = global(order);
    if (!o) return Ref();
    count = PyLong_AsSsize_t(o.get());
    // -1 can be a real value as well as the error mark, so the pending exception decides.
    if (count == -1 && PyErr_Occurred()) return Ref();
    // The order itself is included: order 4 gives five columns, w0 to w4.
    count += 1;
  } else {
    while (names[count]) ++count;
  }
  for (Py_ssize_t j = 0; j < count; ++j) {
    // The cast matters: "%d" reads an int from the variable arguments, while j is a Py_ssize_t.
    Ref column = Ref::steal(format ? PyUnicode_FromFormat(format, static_cast<int>(j)) : PyUnicode_FromString(names[j]));
    Ref v = column ? cell(table, column.get(), i) : Ref();
    if (!v || PyList_Append(list.get(), v.get()) < 0) return Ref();
  }
  return list;
}

// A non-null format takes precedence and needs order to name an integer in the namespace;
// otherwise names must end with nullptr.
struct RowSpec {
  PyObject** dict;
  const char* const* names;  // named columns, or
  const char* format;        // formatted columns with 0..order
  const char* order;
};

// for i in range(table.shape[0]): dict[key] = list, for each of the two specs.
int fill(const char* table, const RowSpec (&specs)[2]) {
  Ref t = global(table);
  Ref shape = t ? Ref::steal(PyObject_GetAttrString(t.get(), "shape")) : Ref();
  Ref rows = shape ? Ref::steal(PySequence_GetItem(shape.get(), 0)) : Ref();
  if (!rows) return -1;
  // A row count too large for Py_ssize_t raises OverflowError instead of being clipped.
  const Py_ssize_t n = PyNumber_AsSsize_t(rows.get(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return -1;
  for (Py_ssize_t r = 0; r < n; ++r) {
    Ref i = Ref::steal(PyLong_FromSsize_t(r));
    // The loop index is a namespace name, as in a module body: it keeps the last row's number
    // afterwards, and an empty table leaves it untouched.
    if (bind("i", i) < 0) return -1;
    for (const RowSpec& spec : specs) {
      // The list is built before the key, the order in which Python evaluates such an assignment.
      // A later row with the same mode replaces the earlier one.
      Ref value = row_list(table, i.get(), spec.names, spec.format, spec.order);
      Ref key = value ? mode_key(table, i.get()) : Ref();
      if (!key || PyDict_SetItem(*spec.dict, key.get(), value.get()) < 0) return -1;
    }
  }
  return 0;
}

int new_dict(PyObject** d) {
  // The new dictionary is made before the old value is dropped, so a failure leaves the variable
  // as it was.
  PyObject* fresh = PyDict_New();
  if (!fresh) return -1;
  pyl::assign_steal(*d, fresh);
  return 0;
}

int bind_int(const char* name, long v) { return bind(name, Ref::steal(PyLong_FromLong(v))); }

const char* const f_columns[] = {"f1", "f2", "f3", nullptr};
const char* const q_columns[] = {"q1", "q2", "q3", nullptr};

// Both callers read the same file but under different table names, and each gets its own pair of
// dictionaries.
int kerr_block(PyObject** f, PyObject** q, const char* table) {
  if (new_dict(f) < 0 || new_dict(q) < 0 || read_table(table, "data/NR_data/berti_qnm_fits.txt") < 0) return -1;
  return fill(table, {{f, f_columns, nullptr, nullptr}, {q, q_columns, nullptr, nullptr}});
}

int parspec_block(PyObject** f, PyObject** tau, const char* table, const char* path, const char* f_order,
                  long f_value, const char* tau_order, long tau_value) {
  // The two orders must be bound before fill runs, because row_list looks them up by name for
  // every row.
  if (new_dict(f) < 0 || new_dict(tau) < 0 || read_table(table, path) < 0 || bind_int(f_order, f_value) < 0 ||
      bind_int(tau_order, tau_value) < 0)
    return -1;
  return fill(table, {{f, nullptr, "w%d", f_order}, {tau, nullptr, "t%d", tau_order}});
}

}  // namespace

int run_module_statements() {
  if (imports() < 0 || unit_constants() < 0) return -1;
  if (kerr_block(&F_fit_coeff, &q_fit_coeff, "Kerr_Berti_coeffs") < 0) return -1;
  if (kerr_block(&F_KN_fit_coeff, &q_KN_fit_coeff, "KN_coeffs") < 0) return -1;
  if (parspec_block(&f_ParSpec_coeff, &tau_ParSpec_coeff, "ParSpec_coeffs", "data/NR_data/ParSpec_coefficients.txt",
                    "ParSpec_coeffs_f_order", 4, "ParSpec_coeffs_tau_order", 4) < 0)
    return -1;
  // Orders 5 and 9 give lists of six items (w0 to w5) and ten items (t0 to t9).
  return parspec_block(&f_ParSpec_coeff_high_spin, &tau_ParSpec_coeff_high_spin, "ParSpec_coeffs_high_spin",
                       "data/NR_data/ParSpec_coefficients_high_spin.txt", "ParSpec_coeffs_f_order_high_spin", 5,
                       "ParSpec_coeffs_tau_order_high_spin", 9);
}

}  // namespace tavlin
