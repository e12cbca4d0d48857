// inline
