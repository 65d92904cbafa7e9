// The rows from which start-up creates the NameTable.
#include "module/module_name.h"
#include "module/module_state.h"

namespace swapping {
namespace {

// Decides how create_name makes the string: interned, or as a plain str of the given size.
enum class NameKind { identifier, text };

struct NameRow {
    NameSlot slot;
    const char* utf8;
    // Used only for text rows; create_name takes the NUL off again.
    Py_ssize_t size;  // including the terminating NUL
    NameKind kind;
};

// The literal must be a char array, not a pointer, because sizeof has to give the length of the
// text: "fit" gives 4. A field that NameTable lacks does not compile.
#define IDENT(field, literal) {&NameTable::field, literal, sizeof(literal), NameKind::identifier}
#define TEXT(field, literal) {&NameTable::field, literal, sizeof(literal), NameKind::text}

// Adjacent literals join into one docstring, whose line breaks and indentation are part of the
// text; it ends in four spaces without a newline.
constexpr char class_doc[] =
    "\n"
    "    Transforms by shuffling the categories around for a given column.\n"
    "\n"
    "    Examples:\n"
    "        'a' -> 'b' ('a' and 'b' are both existing values.)\n"
    "\n"
    "    Attributes:\n"
    "        name (str) : the data frame column to transform.\n"
    "        uniform (bool) : if True, then distribute all the categories uniformly,\n"
    "                         if False, then maintain their existing proportion\n"
    "    ";

constexpr NameRow name_rows[] = {
    IDENT(typing, "typing"),
    IDENT(Optional, "Optional"),
    IDENT(numpy, "numpy"),
    IDENT(np, "np"),
    IDENT(pandas, "pandas"),
    IDENT(pd, "pd"),
    IDENT(vorlane_metadata, "vorlane.metadata"),
    IDENT(Nominal, "Nominal"),
    IDENT(vorlane_transformer_base, "vorlane.transformer.base"),
    IDENT(Transformer, "Transformer"),
    IDENT(vorlane_transformer_exceptions, "vorlane.transformer.exceptions"),
    IDENT(NonInvertibleTransformError, "NonInvertibleTransformError"),
    IDENT(dunder_spec, "__spec__"),
    IDENT(initializing, "_initializing"),
    IDENT(dunder_test, "__test__"),
    IDENT(super, "super"),
    IDENT(AssertionError, "AssertionError"),
    IDENT(SwappingTransformer, "SwappingTransformer"),
    IDENT(module_name, dotted_module_name),
    IDENT(dunder_module, "__module__"),
    IDENT(dunder_qualname, "__qualname__"),
    IDENT(dunder_doc, "__doc__"),
    IDENT(dunder_prepare, "__prepare__"),
    IDENT(dunder_mro_entries, "__mro_entries__"),
    IDENT(dunder_orig_bases, "__orig_bases__"),
    IDENT(dunder_init, "__init__"),
    IDENT(fit, "fit"),
    IDENT(transform, "transform"),
    IDENT(inverse_transform, "inverse_transform"),
    IDENT(from_meta, "from_meta"),
    IDENT(qualname_init, "SwappingTransformer.__init__"),
    IDENT(qualname_fit, "SwappingTransformer.fit"),
    IDENT(qualname_lambda, "SwappingTransformer.fit.<locals>.<lambda>"),
    IDENT(qualname_transform, "SwappingTransformer.transform"),
    IDENT(qualname_inverse_transform, "SwappingTransformer.inverse_transform"),
    IDENT(qualname_from_meta, "SwappingTransformer.from_meta"),
    IDENT(return_, "return"),
    IDENT(str, "str"),
    IDENT(bool_, "bool"),
    IDENT(self, "self"),
    IDENT(cls, "cls"),
    IDENT(name, "name"),
    IDENT(uniform, "uniform"),
    IDENT(df, "df"),
    IDENT(kwargs, "kwargs"),
    IDENT(meta, "meta"),
    IDENT(p, "p"),
    IDENT(x, "x"),
    IDENT(categories, "categories"),
    IDENT(loc, "loc"),
    IDENT(value_counts, "value_counts"),
    IDENT(normalize, "normalize"),
    IDENT(sort, "sort"),
    IDENT(dropna, "dropna"),
    IDENT(apply, "apply"),
    IDENT(random, "random"),
    IDENT(choice, "choice"),
    IDENT(a, "a"),
    IDENT(size, "size"),
    IDENT(index, "index"),
    IDENT(values, "values"),
    IDENT(dunder_class_getitem, "__class_getitem__"),
    IDENT(dunder_getitem, "__getitem__"),
    IDENT(dunder_setitem, "__setitem__"),
    IDENT(dunder_len, "__len__"),
    TEXT(class_doc, class_doc),
    TEXT(annotation_dataframe, "pd.DataFrame"),
    TEXT(annotation_self_type, "'SwappingTransformer'"),
    TEXT(source_path, SourcePath.chars),
};

#undef IDENT
#undef TEXT

// Returns a new reference, or null with an exception set.
PyObject* create_name(const NameRow& row) {
    if (row.kind == NameKind::identifier) return PyUnicode_InternFromString(row.utf8);
    // The length is passed without the NUL: "pd.DataFrame" has sizeof 13, so 12 is passed.
    return PyUnicode_FromStringAndSize(row.utf8, row.size - 1);
}

}  // namespace

// Stops at the first row that fails, leaving the earlier slots filled; a later run replaces them,
// and Ref's assignment drops the old strings.
int create_name_table() {
    for (const NameRow& row : name_rows) {
        Ref& slot = state.names.*row.slot;
        slot = Ref::steal(create_name(row));
        // Hashing here stores the hash in the str, where lookup_entry's known-hash lookup expects
        // it.
        if (!slot || PyObject_Hash(slot.get()) == -1) return -1;
    }
    return 0;
}

}  // namespace swapping
